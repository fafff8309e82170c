"""kill -9 of the host in the middle of settings writes.

The host is killed at random moments while two clients send Conf/set and
Auth/set without pause, then restarted on the same root, until 1,000 calls
have been sent. After every kill, before the restart:
- every settings file parses line by line in the stored format;
- the mail settings record (one atomic replacement per Conf/set) is one of
  the records a Conf/set sent, whole, never a mix of two;
- each key Auth/set writes (one replacement per key) holds a value some call
  wrote, and the password decrypts to one that was sent;
- the event log passes SQLite's integrity check.
And after the restart no temporary file of a killed writer is left, and a
write succeeds and reads back.
"""
import http.client
import os
import random
import re
import signal
import sqlite3
import threading
import time

from support import state

# NIVO_ROBUSTNESS_SCALE scales the count down where the host runs slowly
# (under valgrind in `make check-all`).
SCALE = float(os.environ.get("NIVO_ROBUSTNESS_SCALE", "1"))
TOTAL_CALLS = max(50, int(1000 * SCALE))
CONF = "NIVO.Core.Notification.Mail.Conf"
AUTH = "NIVO.Core.Notification.Mail.Auth"
ROUND_SECONDS = 120  # the most any round between two kills may take

LINE = re.compile(r'^[A-Za-z_][A-Za-z0-9_]*="(?:[^"\\$`\x00-\x1f\x7f]|'
                  r'\\["\\$`])*"$')
SETTINGS_FILES = (state.SYSTEM_CONF, state.SMTP_CONF, state.OAUTH_CONF)


def conf_params(n):
    """Conf/set variant n: every record field differs between variants."""
    return {
        "enable_mail": True,
        "smtp_info": {"server": "smtp%d.example.com" % n, "port": 2500 + n,
                      "ssl": n % 2 == 0},
        "mail": ["to%d@example.com" % n, "cc%d@example.com" % n],
        "send_welcome_mail": n % 2 == 1,
        "sender_name": "Box %d" % n,
        "sender_mail": "box%d@example.com" % n,
        "subject_prefix": "[crash %d]" % n,
        "smtp_auth": {"enable": True, "user": "conf%d" % n,
                      "pass": "conf-pass-%d" % n},
    }


def auth_params(n):
    return {"smtp_auth": {"enable": True, "user": "auth%d" % n,
                          "pass": "auth-pass-%d $`\"\\" % n}}


VARIANTS = 4


def record_of_conf(n):
    p = conf_params(n)
    return (p["smtp_info"]["server"], p["smtp_info"]["port"],
            1 if p["smtp_info"]["ssl"] else 0, p["mail"][0], p["mail"][1],
            p["subject_prefix"], p["sender_name"], p["sender_mail"])


def record_fields(record):
    return (record["server"], record["port"], record["ssl"], record["mail1"],
            record["mail2"], record["subject_prefix"], record["sender_name"],
            record["sender_mail"])


def check_files_parse(h):
    for device_path in SETTINGS_FILES:
        path = h.device_path(device_path)
        if not path.exists():
            continue
        data = path.read_bytes()
        assert data.endswith(b"\n") or not data, "%s: last line cut off" % path
        for number, line in enumerate(data.decode("utf-8").split("\n")[:-1],
                                      1):
            assert LINE.match(line), "%s:%d does not parse: %r" % (
                path, number, line)


def check_event_log(root):
    db = root / "var" / "lib" / "nivo" / "eventlog.db"
    if not db.exists():
        return
    with sqlite3.connect(str(db), timeout=10) as connection:
        assert connection.execute(
            "PRAGMA integrity_check").fetchone()[0] == "ok"


def check_store(h, users, passwords):
    record = state.mail_record(h)
    conf_records = {record_of_conf(n) for n in range(VARIANTS)}
    assert record_fields(record) in conf_records, record_fields(record)
    assert record["user"] in users
    assert record["pass"] in passwords
    assert record["auth_type"] == 1
    system = state.read_conf(h, state.SYSTEM_CONF)
    assert system["smtp_mail_enabled"] == "yes"
    assert system["sendnewusermail"] in ("yes", "no")
    assert system["eventauth"] == "yes"


class Writers:
    """Two clients sending Conf/set and Auth/set until the host dies."""

    def __init__(self, h, budget, rng):
        self.h = h
        self.budget = budget
        self.rng = rng
        self.sent = 0
        self.lock = threading.Lock()
        self.unexpected = []

    def take(self):
        with self.lock:
            if self.sent >= self.budget:
                return False
            self.sent += 1
            return True

    def loop(self, api, params_of):
        # One keep-alive connection per client, not one per call; the budget
        # and ROUND_SECONDS bound the loop should the host not die.
        deadline = time.monotonic() + ROUND_SECONDS
        with self.h.client(timeout=30) as client:
            while self.take() and time.monotonic() < deadline:
                n = self.rng.randrange(VARIANTS)
                try:
                    status, answer = client.call(api, "set", params_of(n))
                except (OSError, http.client.HTTPException):
                    return  # the host is gone
                ok = status == 200 and isinstance(answer, dict) and (
                    answer.get("success") is True)
                if not ok:
                    self.unexpected.append((api, status, answer))

    def run_until_killed(self, delay):
        threads = [threading.Thread(target=self.loop, args=(CONF, conf_params)),
                   threading.Thread(target=self.loop, args=(AUTH, auth_params))]
        for t in threads:
            t.start()
        time.sleep(delay)
        self.h.proc.send_signal(signal.SIGKILL)
        self.h.proc.wait(30)
        for t in threads:
            t.join(60)


def test_kill_9_during_1000_writes_leaves_a_readable_store(host_factory,
                                                            tmp_path):
    rng = random.Random(20261222)
    root = tmp_path / "root"
    users = {"conf%d" % n for n in range(VARIANTS)} | {
        "auth%d" % n for n in range(VARIANTS)}
    passwords = {conf_params(n)["smtp_auth"]["pass"] for n in range(VARIANTS)}
    passwords |= {auth_params(n)["smtp_auth"]["pass"] for n in range(VARIANTS)}

    h = host_factory(root=root)
    status, answer = h.call(CONF, "set", conf_params(0))
    assert (status, answer["success"]) == (200, True), answer

    sent = 0
    kills = 0
    kills_mid_write = 0  # kills that left a writer's temporary file behind
    while sent < TOTAL_CALLS:
        writers = Writers(h, TOTAL_CALLS - sent, rng)
        writers.run_until_killed(rng.uniform(0.005, 0.25))
        sent += writers.sent
        kills += 1
        # Answers that did arrive were all successes.
        assert not writers.unexpected, writers.unexpected[:3]

        if any(h.root.rglob(".*.tmp-*")):
            kills_mid_write += 1
        check_files_parse(h)
        check_event_log(root)
        check_store(h, users, passwords)

        h = host_factory(root=root)
        # The host removed what killed writers left at its start.
        assert not any(h.root.rglob(".*.tmp-*"))
        n = rng.randrange(VARIANTS)
        status, answer = h.call(AUTH, "set", auth_params(n))
        assert (status, answer["success"]) == (200, True), answer
        record = state.mail_record(h)
        assert (record["user"], record["pass"]) == (
            "auth%d" % n, auth_params(n)["smtp_auth"]["pass"])
        status, answer = h.call(CONF, "set", conf_params(n))
        assert (status, answer["success"]) == (200, True), answer
        assert record_fields(state.mail_record(h)) == record_of_conf(n)

    assert kills >= 5, "too few kills (%d) to mean anything" % kills
    # The kills did land inside writes, so the restarts above did write past
    # a stale temporary file.
    if SCALE >= 1:
        assert kills_mid_write >= 1, "no kill landed inside a write"
