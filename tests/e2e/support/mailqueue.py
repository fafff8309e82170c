"""Helpers for the notification queue's end-to-end tests.

  configure(host, server, ...)   stores mail settings through Conf/set and the
                                 queue's timings in the SMTP settings file
  notify(host, *args, input=...) runs nivo-notify on the host's root
  sendmail(host, *args, input=...) runs nivo-sendmail on the host's root
  queue_list(host, limit)        the Queue/list answer's data
  rows(host)                     the queue database's rows as dicts
  wait_until(predicate, timeout) polls until predicate() is truthy

Only the Python standard library is used.
"""
import os
import socket
import sqlite3
import subprocess
import time

from support import host as host_support

QUEUE = "NIVO.Core.Notification.Mail.Queue"
CONF = "NIVO.Core.Notification.Mail.Conf"
AUTH = "NIVO.Core.Notification.Mail.Auth"
SMTP_CONF = "/usr/nivo/etc/nivosmtp.conf"
QUEUE_DB = "/var/lib/nivo/mailqueue.db"
SENDER_NAME = "Speicher Keller"
SENDER_MAIL = "nas@example.com"
PREFIX = "[nas-01]"
RECIPIENT = "ops@example.com"

FAST = {"notify_retry_first": 1, "notify_retry_max": 2,
        "smtp_connect_timeout": 3, "smtp_timeout": 10}


def message_id_domain():
    """The domain the device's Message-IDs end in without smtp_helo_name:
    the host's canonical name when it has a dot, else its host name (with
    ".localdomain" when that has no dot)."""
    name = socket.gethostname()
    try:
        canonical = socket.getaddrinfo(name, None,
                                       flags=socket.AI_CANONNAME)[0][3]
    except OSError:
        canonical = ""
    if "." in name and not name.lower().startswith("localhost"):
        return name
    if "." in canonical and not canonical.lower().startswith("localhost"):
        return canonical
    return name + ".localdomain"


def tool(name):
    return str(host_support.build_dir() / "bin" / name)


def configure(host, server=None, port=None, user=None, password=None,
              mail=(RECIPIENT,), enable=True, welcome=False, prefix=PREFIX,
              **queue_keys):
    """Mail settings through Conf/set (plain SMTP to `server`), then the
    queue's keys (FAST unless overridden) in the SMTP settings file."""
    params = {
        "enable_mail": enable,
        "smtp_info": {"server": "127.0.0.1",
                      "port": port or (server.port if server else 25),
                      "ssl": False},
        "mail": list(mail),
        "send_welcome_mail": welcome,
        "subject_prefix": prefix,
        "sender_name": SENDER_NAME,
        "sender_mail": SENDER_MAIL,
        "smtp_auth": {"enable": user is not None, "user": user or "",
                      "pass": password or ""},
    }
    status, answer = host.call(CONF, "set", params)
    assert (status, answer.get("success")) == (200, True), answer
    keys = dict(FAST)
    keys.update(queue_keys)
    for key, value in keys.items():
        host.write_conf(SMTP_CONF, key, value)


def _run(host, name, args, input, env):
    child_env = dict(os.environ)
    child_env.pop("NIVO_ROOT", None)
    child_env.update(env or {})
    return subprocess.run(
        [tool(name)] + list(args), input=input, capture_output=True,
        env=child_env, timeout=60)


def notify(host, *args, input=b"", env=None, root=True):
    extra = ["--root", str(host.root)] if root else []
    return _run(host, "nivo-notify", extra + list(args), input, env)


def sendmail(host, *args, input=b"", env=None):
    return _run(host, "nivo-sendmail", ["--root", str(host.root)] + list(args),
                input, env)


def queue_list(host, limit=100):
    status, answer = host.call(QUEUE, "list", {"limit": limit})
    assert status == 200 and answer["success"], answer
    return answer["data"]


def rows(host):
    path = host.device_path(QUEUE_DB)
    db = sqlite3.connect(str(path), timeout=30)
    db.row_factory = sqlite3.Row
    try:
        return [dict(r) for r in db.execute(
            "SELECT * FROM notifications ORDER BY id")]
    finally:
        db.close()


def attempts(host, notification_id):
    path = host.device_path(QUEUE_DB)
    db = sqlite3.connect(str(path), timeout=30)
    db.row_factory = sqlite3.Row
    try:
        return [dict(r) for r in db.execute(
            "SELECT * FROM attempts WHERE notification_id = ? ORDER BY id",
            (notification_id,))]
    finally:
        db.close()


def wait_until(predicate, timeout=20, interval=0.05, what="the condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError("timed out waiting for " + what)
