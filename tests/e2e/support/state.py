"""What the settings methods left under a host's state root.

Reads the settings files and the event log directly (the files as bytes on
disk, the SQLite log with Python's sqlite3) and uses nivosys-tool only for
what needs the device's cipher key: decrypting and the mail settings record.
Only the Python standard library is used.
"""
import collections
import json
import os
import re
import sqlite3
import subprocess
import time

from support import host as host_support

SYSTEM_CONF = "/etc/nivoinfo.conf"
SMTP_CONF = "/usr/nivo/etc/nivosmtp.conf"
OAUTH_CONF = "/tmp/nivosmtpoauth.conf"
EVENT_DB = "/var/lib/nivo/eventlog.db"

# Event codes of the mail settings.
SERVER_CHANGED = 0x11801002
MAIL1_CHANGED = 0x11801003
MAIL2_CHANGED = 0x11801004
AUTH_OFF = 0x11801005
AUTH_ON = 0x11801006
LOGIN_NAME = 0x11801007
PORT_CHANGED = 0x11801008
SSL_CHANGED = 0x11801009
PREFIX_CHANGED = 0x1180100A

Event = collections.namedtuple("Event", "id code text1 text2 text3 text4")


def read_conf(host, device_path):
    """The keys of a settings file as a dict; {} when there is no file."""
    path = host.device_path(device_path)
    if not path.is_file():
        return {}
    values = {}
    for line in path.read_text(encoding="utf-8").splitlines():
        key, sep, quoted = line.partition("=")
        if not sep or len(quoted) < 2 or quoted[0] != '"' or quoted[-1] != '"':
            continue
        values[key] = _unescape(quoted[1:-1])
    return values


def _unescape(text):
    out = []
    escaped = False
    for ch in text:
        if escaped:
            out.append(ch)
            escaped = False
        elif ch == "\\":
            escaped = True
        else:
            out.append(ch)
    return "".join(out)


def tool(host, *args):
    """Runs nivosys-tool on the host's root; its stdout without the newline."""
    env = dict(os.environ, NIVO_ROOT=str(host.root))
    env.pop("NIVO_KEY_FILE", None)
    done = subprocess.run(
        [str(host_support.build_dir() / "bin" / "nivosys-tool"), *args],
        env=env, capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        raise AssertionError("nivosys-tool %s failed: %s" %
                             (args[0], done.stderr.strip()))
    return done.stdout[:-1] if done.stdout.endswith("\n") else done.stdout


def decrypt(host, cipher_text):
    return tool(host, "decrypt", cipher_text)


def mail_record(host):
    """The stored mail settings record, password included."""
    return json.loads(tool(host, "mail-get"))


def events(host, after=0):
    """Event rows with an id above `after`, oldest first."""
    path = host.device_path(EVENT_DB)
    if not path.exists():
        return []
    with sqlite3.connect(str(path), timeout=10) as db:
        rows = db.execute(
            "SELECT id, code, text1, text2, text3, text4 FROM events "
            "WHERE id > ? ORDER BY id", (after,)).fetchall()
    return [Event(*row) for row in rows]


def last_event_id(host):
    rows = events(host)
    return rows[-1].id if rows else 0


def codes_and_texts(rows):
    """(code, text1) of each row; the three further texts must be empty."""
    for row in rows:
        assert (row.text2, row.text3, row.text4) == ("", "", ""), row
    return [(row.code, row.text1) for row in rows]


# The bracket that closes a log line about a failed system-library call:
# the library's error code, then its source file and line.
LIB_ERROR = r"\[0x[0-9A-F]{4,} [^ \]]+:\d+\]$"


def block_file(host, device_path):
    """Puts a folder where a settings file is expected: every read and
    write of it fails, also for root (whom file modes do not stop)."""
    path = host.device_path(device_path)
    if path.exists():
        path.unlink()
    path.mkdir(parents=True)
    return path


def snapshot(host):
    """Every settings file under the root: identity, time and bytes.

    The event log is left out (rows are compared by id instead), and so are
    the host's own credential files.
    """
    taken = {}
    root = host.root
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, root)
            if relative.startswith(os.path.join("var", "lib", "nivo")):
                continue
            if relative.startswith("webapi-") or "webapi-auth" in name:
                continue
            info = os.stat(path)
            with open(path, "rb") as handle:
                taken[relative] = (info.st_ino, info.st_mtime_ns,
                                   handle.read())
    return taken


def _needles(secrets):
    """Each secret, and its runs of plain characters: a secret stored after
    quoting or escaping no longer matches as a whole, but its runs do."""
    needles = set()
    for secret in secrets:
        if secret:
            needles.add(secret)
            needles.update(re.findall(r"[A-Za-z0-9_!-]{6,}", secret))
    return sorted(needles)


_SYNC_MARKER = "Bad parameter. {smtp_auth}"


def settled_log_lines(host):
    """The host's log lines once every line of earlier calls has arrived.

    Lines reach the test through a pipe, after the answer; a request that
    the module refuses with a known line before it touches any file marks
    the end.
    """
    if host.proc.poll() is not None:
        return host.log_lines()
    seen = sum(_SYNC_MARKER in line for line in host.log_lines())
    host.call("NIVO.Core.Notification.Mail.Auth", "set", {})
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        lines = host.log_lines()
        if sum(_SYNC_MARKER in line for line in lines) > seen:
            return lines
        time.sleep(0.02)
    raise AssertionError("the host's log did not settle")


def assert_no_clear_secret(host, secrets):
    """No secret in clear in a log line, the host's output, a file under the
    root, an event row or an answer of the two read methods."""
    secrets = _needles(secrets)
    places = [("log line", line) for line in settled_log_lines(host)]
    places += [("host output", line) for line in host.stdout_lines()]
    for row in events(host):
        places.append(("event row %d" % row.id,
                       "\n".join(t or "" for t in row[2:])))
    running = host.proc.poll() is None
    for api in ("NIVO.Core.Notification.Mail.Conf",
                "NIVO.Core.Notification.Mail.Auth") if running else ():
        _, answer = host.call(api, "get")
        places.append(("%s/get answer" % api, json.dumps(answer)))
    for place, text in places:
        for secret in secrets:
            assert secret not in text, "secret in clear in a %s" % place
    for folder, _, names in os.walk(host.root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as handle:
                data = handle.read()
            for secret in secrets:
                assert secret.encode() not in data, (
                    "secret in clear in %s" % os.path.relpath(path, host.root))
