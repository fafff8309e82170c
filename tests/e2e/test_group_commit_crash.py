"""kill -9 of the host while many clients set at once, so that their calls
are stored in shared replacements and share event-log transactions.

Six clients loop Conf/set and six loop Auth/set, each call with values no
other call sends, each client over one keep-alive connection; the host is
killed at a random moment and restarted on the same root. After every kill,
before the restart:
- the stored mail settings record and the login name with its password
  are each one call's, whole;
- every acknowledged call has its event records (a call is answered only
  once its change and records are durable);
- no record tells of a change that did not land: the newest record of a
  server (and of a login name) names what the file holds, or what the file
  holds has no record at all (its group's records were cut by the kill).
After the restart no temporary file of a killed writer is left.

The suite kills 30 times; NIVO_FULL_SIZE=1 (`make check-all`) kills 300
times, and NIVO_GROUP_CRASH_KILLS sets any count. Every loop is bounded in
calls and in time.
"""
import http.client
import os
import random
import signal
import threading
import time

from support import state

SCALE = float(os.environ.get("NIVO_ROBUSTNESS_SCALE", "1"))
FULL_SIZE = os.environ.get("NIVO_FULL_SIZE") == "1"
KILLS = int(os.environ.get(
    "NIVO_GROUP_CRASH_KILLS",
    str(max(5, int((300 if FULL_SIZE else 30) * SCALE)))))
CLIENTS = 6  # of each method
CALLS_PER_KILL = 2000  # the most one client sends between two kills
ROUND_SECONDS = 60
CONF = "NIVO.Core.Notification.Mail.Conf"
AUTH = "NIVO.Core.Notification.Mail.Auth"


def conf_params(tag):
    return {
        "enable_mail": True,
        "smtp_info": {"server": "s-%s.example.com" % tag, "port": 2525,
                      "ssl": False},
        "mail": ["to-%s@example.com" % tag],
        "send_welcome_mail": False,
        "subject_prefix": "[%s]" % tag,
    }


def auth_params(tag):
    return {"smtp_auth": {"enable": True, "user": "user-%s" % tag,
                          "pass": "pw-%s $`\"\\" % tag}}


def tag_of_server(server):
    return server[len("s-"):-len(".example.com")]


class Round:
    """The clients of one round, until the host dies."""

    def __init__(self, h, number):
        self.h = h
        self.number = number
        self.acked = {CONF: [], AUTH: []}  # tags of acknowledged calls
        self.sent = {CONF: set(), AUTH: set()}
        self.failures = []
        self.lock = threading.Lock()

    def loop(self, api, client_number):
        params_of = conf_params if api == CONF else auth_params
        deadline = time.monotonic() + ROUND_SECONDS
        try:
            with self.h.client(timeout=30) as client:
                for n in range(CALLS_PER_KILL):
                    if time.monotonic() > deadline:
                        return
                    tag = "r%d-c%d-n%d" % (self.number, client_number, n)
                    with self.lock:
                        self.sent[api].add(tag)
                    try:
                        status, answer = client.call(api, "set",
                                                     params_of(tag))
                    except (OSError, http.client.HTTPException):
                        return  # the host is gone
                    if status != 200 or not answer.get("success"):
                        self.failures.append((api, tag, status, answer))
                        return
                    with self.lock:
                        self.acked[api].append(tag)
        except (OSError, http.client.HTTPException):
            return  # killed while connecting

    def run_until_killed(self, delay):
        threads = [threading.Thread(target=self.loop, args=(api, c))
                   for api in (CONF, AUTH) for c in range(CLIENTS)]
        for t in threads:
            t.start()
        time.sleep(delay)
        self.h.proc.send_signal(signal.SIGKILL)
        self.h.proc.wait(30)
        for t in threads:
            t.join(ROUND_SECONDS)
            assert not t.is_alive(), "a client still runs"


def check_round(h, done, seen_after):
    """The checks of the module docstring; returns whether the stored login
    or server had no record (the kill cut its group's records)."""
    record = state.mail_record(h)
    server_tag = tag_of_server(record["server"])
    p = conf_params(server_tag)
    assert (record["mail1"], record["subject_prefix"]) == (
        p["mail"][0], p["subject_prefix"]), ("fields of two calls", record)
    user = record["user"]
    assert record["pass"] == auth_params(user[len("user-"):])[
        "smtp_auth"]["pass"], ("login name and password of two calls", user)

    rows = state.events(h)
    servers = [r.text1 for r in rows if r.code == state.SERVER_CHANGED]
    users = [r.text1 for r in rows if r.code == state.LOGIN_NAME]
    new_servers = {r.text1 for r in rows if r.code == state.SERVER_CHANGED
                   and r.id > seen_after}
    new_users = {r.text1 for r in rows if r.code == state.LOGIN_NAME
                 and r.id > seen_after}
    for tag in done.acked[CONF]:
        assert conf_params(tag)["smtp_info"]["server"] in new_servers, (
            "acknowledged Conf/set without its record", tag)
    for tag in done.acked[AUTH]:
        assert "user-" + tag in new_users, (
            "acknowledged Auth/set without its record", tag)

    cut = False
    for newest, stored, all_recorded in (
            (servers[-1] if servers else None, record["server"], servers),
            (users[-1] if users else None, user, users)):
        if stored != newest:
            # A later record without its change would be newest here.
            assert stored not in all_recorded, (
                "a record newer than the stored change", newest, stored)
            cut = True
    return cut


def test_kill_9_during_grouped_sets_keeps_whole_acknowledged_calls(
        host_factory, tmp_path):
    rng = random.Random(2612)
    root = tmp_path / "root"
    h = host_factory(root=root)
    seed = "seed"
    for api, params in ((AUTH, auth_params(seed)), (CONF, conf_params(seed))):
        status, answer = h.call(api, "set", params)
        assert (status, answer["success"]) == (200, True), answer

    acked = cuts = 0
    for kill in range(KILLS):
        seen_after = state.last_event_id(h)
        done = Round(h, kill)
        done.run_until_killed(rng.uniform(0.02, 0.3))
        assert not done.failures, done.failures[:3]
        acked += len(done.acked[CONF]) + len(done.acked[AUTH])
        cuts += check_round(h, done, seen_after)
        h = host_factory(root=root)
        assert not any(h.root.rglob(".*.tmp-*"))
    assert acked > 2 * KILLS, "too few calls between the kills"
    print("%d kills, %d acknowledged calls, %d kills cut a group's records" %
          (KILLS, acked, cuts))
