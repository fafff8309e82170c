"""The default rule mails exactly what the device mailed before there were
rules: each way in (nivo-notify with the stored recipients, nivo-notify
--to, nivo-sendmail) gives the bytes kept in fixtures/, Date and Message-ID
aside.

NIVO_WRITE_FIXTURES=1 writes the fixtures from what the server receives,
for a deliberate change of the mail's form."""
import os
import pathlib
import re

import pytest

from support import mailqueue as mq

FIXTURES = pathlib.Path(__file__).parent / "fixtures"

BODY = "Disk 2 of the pool failed.\nünïcödé and a long line: " + "x" * 90


def normalized(data):
    """The message with the Date and Message-ID fields' values blanked
    (each may be folded over lines)."""
    return re.sub(rb"(?im)^(Date|Message-ID):[^\r\n]*(\r\n[ \t][^\r\n]*)*",
                  rb"\1: -", data)


def check_or_write(name, data):
    path = FIXTURES / name
    if os.environ.get("NIVO_WRITE_FIXTURES"):
        path.write_bytes(normalized(data))
        return
    assert normalized(data) == path.read_bytes()


CASES = [
    ("notify_stored.eml", "notify",
     ["--subject", "Plattenfehler: Disk 2", "--event", "DiskFailed",
      "--body", BODY]),
    ("notify_to.eml", "notify",
     ["--subject", "Backup done", "--to", "admin@example.org", "--body",
      "All 3 jobs finished."]),
    ("sendmail_root.eml", "sendmail", ["root"]),
]

CRON_MAIL = (b"From: \"Cron Daemon\" <cron@other.example>\n"
             b"To: root\n"
             b"Subject: Cron <root@nas> run-parts /etc/cron.daily\n"
             b"Content-Type: text/plain; charset=UTF-8\n"
             b"\n"
             b"/etc/cron.daily/logrotate: done\n")


@pytest.mark.parametrize("fixture,way,args", CASES, ids=[c[0] for c in CASES])
def test_the_default_rule_mails_what_the_device_always_mailed(
        host, smtpd_factory, fixture, way, args):
    server = smtpd_factory("plain")
    mq.configure(host, server)
    if way == "notify":
        result = mq.notify(host, *args)
    else:
        result = mq.sendmail(host, *args, input=CRON_MAIL)
    assert result.returncode == 0, result.stderr
    mq.wait_until(lambda: server.messages, what="the mail")
    check_or_write(fixture, server.messages[0].data)
