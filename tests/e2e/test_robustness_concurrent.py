"""Many writers of the settings at once, through the host.

32 clients send 50 calls each (200 in `make check-all`), Conf/set and
Auth/set mixed, while a reader keeps reading the system settings file. Keys
that neither method writes (another subsystem's) must be in every version of
the file the reader sees and at the end; every answer must be a success or a
proper error answer; afterwards the store holds values that some call sent.
"""
import http.client
import json
import os
import random
import threading

from support import state

CLIENTS = 32
# `make test` runs 50 calls a client; `make check-all` sets NIVO_FULL_SIZE=1
# for the full 200. NIVO_ROBUSTNESS_SCALE scales either down where the host
# runs slowly (under valgrind).
FULL_SIZE = os.environ.get("NIVO_FULL_SIZE") == "1"
CALLS_PER_CLIENT = max(5, int((200 if FULL_SIZE else 50) * float(
    os.environ.get("NIVO_ROBUSTNESS_SCALE", "1"))))
CONF = "NIVO.Core.Notification.Mail.Conf"
AUTH = "NIVO.Core.Notification.Mail.Auth"
MODULE_ERRORS = (4600, 4601, 4630)

# Keys of other subsystems, with values that need escaping.
OTHER_KEYS = {
    "hostname": "nas-01",
    "timezone": "Europe/Berlin",
    "share_comment": 'say "hi" $HOME `id` \\ done',
    "ups_enabled": "yes",
}


def conf_params(client, call):
    return {
        "enable_mail": True,
        "smtp_info": {"server": "smtp%d.example.com" % client,
                      "port": 1000 + call, "ssl": call % 2 == 0},
        "mail": ["c%d@example.com" % client, ""],
        "send_welcome_mail": call % 3 == 0,
        "sender_name": "Client %d" % client,
        "sender_mail": "",
        "subject_prefix": "[%d/%d]" % (client, call),
    }


def auth_params(client, call):
    return {"smtp_auth": {"enable": True, "user": "user%d" % client,
                          "pass": "pass-%d-%d" % (client, call)}}


def is_proper_answer(status, data):
    """A success, or a failure the host or module states as such."""
    try:
        answer = json.loads(data)
    except ValueError:
        return False
    if not isinstance(answer, dict):
        return False
    if answer.get("success") is True:
        return status == 200
    error = answer.get("error")
    if answer.get("success") is not False or not isinstance(error, dict):
        return False
    code = error.get("code")
    if status == 200:
        return code in MODULE_ERRORS
    return code == status


def test_32_concurrent_writers_lose_no_other_key(host):
    for key, value in OTHER_KEYS.items():
        host.write_conf(state.SYSTEM_CONF, key, value)
    # Stored credentials first: a Conf/set keeps the ones it reads.
    status, answer = host.call(AUTH, "set", auth_params(0, -1))
    assert (status, answer["success"]) == (200, True), answer
    conf_file = host.device_path(state.SYSTEM_CONF)

    headers = {"Authorization": "Bearer " + host.token,
               "Content-Type": "application/json"}
    start = threading.Barrier(CLIENTS + 1)
    done = threading.Event()
    lock = threading.Lock()
    improper = []
    counts = {"success": 0, "error": 0}
    reader_problems = []
    reads = [0]

    def client(number):
        rng = random.Random(number)
        conn = http.client.HTTPConnection(host.hostname, host.port,
                                          timeout=300)
        start.wait(60)
        try:
            for call in range(CALLS_PER_CLIENT):
                if rng.random() < 0.5:
                    api, params = CONF, conf_params(number, call)
                else:
                    api, params = AUTH, auth_params(number, call)
                body = json.dumps({"api": api, "version": 1, "method": "set",
                                   "params": params})
                conn.request("POST", "/webapi/entry", body, headers)
                answer = conn.getresponse()
                status, data = answer.status, answer.read()
                proper = is_proper_answer(status, data)
                success = proper and json.loads(data)["success"] is True
                with lock:
                    if not proper:
                        improper.append((number, call, status, data[:200]))
                    counts["success" if success else "error"] += 1
                if answer.getheader("Connection", "").lower() == "close":
                    conn.close()
                    conn = http.client.HTTPConnection(
                        host.hostname, host.port, timeout=300)
        finally:
            conn.close()

    def reader():
        start.wait(60)
        while not done.is_set():
            values = state.read_conf(host, state.SYSTEM_CONF)
            reads[0] += 1
            for key, value in OTHER_KEYS.items():
                if values.get(key) != value:
                    reader_problems.append((key, values.get(key)))
            if reader_problems:
                return

    threads = [threading.Thread(target=client, args=(n,))
               for n in range(CLIENTS)]
    watcher = threading.Thread(target=reader)
    for t in threads + [watcher]:
        t.start()
    for t in threads:
        t.join(900)
    done.set()
    watcher.join(60)

    assert not improper, improper[:5]
    assert counts["success"] + counts["error"] == CLIENTS * CALLS_PER_CLIENT
    assert not reader_problems, reader_problems[:5]
    assert reads[0] > 0

    values = state.read_conf(host, state.SYSTEM_CONF)
    for key, value in OTHER_KEYS.items():
        assert values.get(key) == value, key
    # The store holds what some call sent, and reads back whole.
    record = state.mail_record(host)
    clients = range(CLIENTS)
    assert record["server"] in {"smtp%d.example.com" % n for n in clients}
    assert record["mail1"] in {"c%d@example.com" % n for n in clients}
    assert record["user"] in {"user%d" % n for n in clients}
    assert record["pass"].startswith("pass-")
    assert conf_file.read_bytes().endswith(b"\n")
    # Nothing is left between the writes.
    assert not list(conf_file.parent.glob(".*.tmp"))
