"""Each settings call lands whole or not at all, and never undoes another.

- kill -9 of the host at random moments while clients send Auth/set and
  Conf/set: after every kill the stored login name and password come from
  one call, and so do the welcome flag and the mail settings record.
- one client looping Auth/set beside two looping Conf/set (which carry no
  credentials, so they write back the ones they read): after every round
  the last acknowledged Auth/set is what is stored, and a reader of
  Conf/get never sees half of a call.

The kill count is 60, 500 in `make check-all` (see KILLS). Each client
makes its calls over one keep-alive connection, so that the test needs a
few connections per round and not one per call (a machine with 1,000
ephemeral ports ran out of them), and every loop is bounded in calls and
in time.
"""
import http.client
import os
import random
import signal
import threading
import time

from support import state

# `make test` kills 60 times; `make check-all` sets NIVO_FULL_SIZE=1 for
# 500, and NIVO_CRASH_KILLS sets any count. NIVO_ROBUSTNESS_SCALE scales the
# default counts down where the host runs slowly (under valgrind).
SCALE = float(os.environ.get("NIVO_ROBUSTNESS_SCALE", "1"))
FULL_SIZE = os.environ.get("NIVO_FULL_SIZE") == "1"
KILLS = int(os.environ.get(
    "NIVO_CRASH_KILLS", str(max(10, int((500 if FULL_SIZE else 60) * SCALE)))))
ROUNDS = max(3, int(20 * SCALE))
# Bounds of every loop: a client's calls between two kills, a reader's calls
# in one round, and the seconds any round may take.
CALLS_PER_KILL = 5000
READS_PER_ROUND = 5000
ROUND_SECONDS = 120
CONF = "NIVO.Core.Notification.Mail.Conf"
AUTH = "NIVO.Core.Notification.Mail.Auth"


def auth_params(n):
    return {"smtp_auth": {"enable": True, "user": "user%d" % n,
                          "pass": "pw-%d $`\"\\" % n}}


def pass_of(user):
    return "pw-%s $`\"\\" % user[len("user"):]


def conf_params(tag, n):
    """Conf/set without credentials; the welcome flag follows n's parity,
    and every record field names the call."""
    return {
        "enable_mail": True,
        "smtp_info": {"server": "s-%s-%d.example.com" % (tag, n),
                      "port": 1000 + n % 50000, "ssl": n % 2 == 0},
        "mail": ["to-%s-%d@example.com" % (tag, n)],
        "send_welcome_mail": n % 2 == 1,
        "subject_prefix": "[%s %d]" % (tag, n),
    }


def call_of_server(server):
    """(tag, n) of the Conf/set that stored `server`."""
    _, tag, n = server.split(".")[0].split("-")
    return tag, int(n)


def check_conf_whole(server, port, ssl, mail1, prefix, welcome):
    tag, n = call_of_server(server)
    p = conf_params(tag, n)
    assert (port, ssl, mail1, prefix, welcome) == (
        p["smtp_info"]["port"], p["smtp_info"]["ssl"], p["mail"][0],
        p["subject_prefix"], p["send_welcome_mail"]), (
            "fields of two calls mixed", server, port, ssl, mail1, prefix,
            welcome)


def check_stored(h):
    record = state.mail_record(h)
    assert record["user"].startswith("user"), record["user"]
    assert record["pass"] == pass_of(record["user"]), (
        "login name and password of two calls", record["user"])
    system = state.read_conf(h, state.SYSTEM_CONF)
    check_conf_whole(record["server"], record["port"], record["ssl"] == 1,
                     record["mail1"], record["subject_prefix"],
                     system["sendnewusermail"] == "yes")


def ok(answer):
    status, body = answer
    return status == 200 and isinstance(body, dict) and body.get("success")


def run_guarded(failures, target, *args):
    """A thread running `target`; what it raises goes to `failures`."""
    def body():
        try:
            target(*args)
        except Exception as error:  # pylint: disable=broad-except
            failures.append("%s: %r" % (target.__name__, error))
    thread = threading.Thread(target=body)
    thread.start()
    return thread


def join_all(threads, failures, timeout=ROUND_SECONDS):
    deadline = time.monotonic() + timeout
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
        if t.is_alive():
            failures.append("a client still runs after %d s" % timeout)


def test_a_killed_host_keeps_whole_calls_only(host_factory, tmp_path):
    rng = random.Random(1612)
    root = tmp_path / "root"
    h = host_factory(root=root)
    assert ok(h.call(AUTH, "set", auth_params(0)))
    assert ok(h.call(CONF, "set", conf_params("c", 0)))
    counter = [1]
    lock = threading.Lock()
    failures = []
    connections = [0]

    def loop(target, send):
        deadline = time.monotonic() + ROUND_SECONDS
        client = target.client(timeout=30)
        try:
            for _ in range(CALLS_PER_KILL):
                if time.monotonic() > deadline:
                    return
                with lock:
                    n = counter[0]
                    counter[0] += 1
                try:
                    answer = send(client, n)
                except (OSError, http.client.HTTPException):
                    return  # the host is gone
                assert ok(answer), answer
        finally:
            client.close()
            with lock:
                connections[0] += client.connections

    for kill in range(KILLS):
        clients = [
            run_guarded(failures, loop, h, lambda c, n: c.call(
                AUTH, "set", auth_params(n))),
            run_guarded(failures, loop, h, lambda c, n: c.call(
                CONF, "set", conf_params("c", n))),
        ]
        time.sleep(rng.uniform(0.002, 0.06))
        h.proc.send_signal(signal.SIGKILL)
        h.proc.wait(30)
        join_all(clients, failures)
        assert not failures, failures[:3]
        check_stored(h)
        h = host_factory(root=root)
    assert counter[0] > 2 * KILLS, "too few calls between the kills"
    print("%d kills, %d calls sent over %d connections" %
          (KILLS, counter[0] - 1, connections[0]))


def test_concurrent_calls_lose_no_acknowledged_write(host):
    assert ok(host.call(AUTH, "set", auth_params(0)))
    assert ok(host.call(CONF, "set", conf_params("a", 0)))
    failures = []
    calls_per_round = 15
    serial = [1]

    def auth_client(last):
        with host.client() as client:
            for _ in range(calls_per_round):
                n = serial[0]
                serial[0] += 1
                if ok(client.call(AUTH, "set", auth_params(n))):
                    last[0] = n
                else:
                    failures.append("Auth/set failed")

    def conf_client(tag, first):
        with host.client() as client:
            for n in range(first, first + calls_per_round):
                if not ok(client.call(CONF, "set", conf_params(tag, n))):
                    failures.append("Conf/set failed")

    reads = [0]

    def reader(stop):
        deadline = time.monotonic() + ROUND_SECONDS
        with host.client() as client:
            for _ in range(READS_PER_ROUND):
                if stop.is_set() or time.monotonic() > deadline:
                    return
                status, body = client.call(CONF, "get")
                assert status == 200 and body["success"], body
                data = body["data"]
                info = data["smtp_info"]
                try:
                    check_conf_whole(info["server"], info["port"],
                                     info["ssl"], data["mail"][0],
                                     data["subject_prefix"],
                                     data["send_welcome_mail"])
                except AssertionError as error:
                    failures.append(str(error))
                reads[0] += 1

    for round_number in range(ROUNDS):
        last = [None]
        stop = threading.Event()
        reading = run_guarded(failures, reader, stop)
        writers = [run_guarded(failures, auth_client, last),
                   run_guarded(failures, conf_client, "a", round_number * 100),
                   run_guarded(failures, conf_client, "b", round_number * 100)]
        join_all(writers, failures)
        stop.set()
        join_all([reading], failures)
        assert not failures, failures[:3]
        assert last[0] is not None, "no Auth/set was acknowledged"
        record = state.mail_record(host)
        assert (record["user"], record["pass"]) == (
            "user%d" % last[0], pass_of("user%d" % last[0])), (
                "round %d: the last acknowledged Auth/set was undone" %
                round_number)
    assert reads[0] >= ROUNDS
    print("%d rounds, %d reads" % (ROUNDS, reads[0]))
