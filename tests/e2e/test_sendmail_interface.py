"""nivo-sendmail as the system's mail program: sendmail's exit statuses,
-bp and the name mailq, -q, -bi and the name newaliases, --version, and an
SMTP dialogue on stdin/stdout (-bs) whose messages the worker delivers to a
real SMTP server (aiosmtpd)."""
import os
import pathlib
import re
import select
import subprocess
import time

import pytest

from support import host as host_support
from support import mailqueue as mq

EX_USAGE, EX_DATAERR, EX_TEMPFAIL = 64, 65, 75
MESSAGE = b"To: admin@example.org\nSubject: disk report\n\nAll fine.\n"


def linked(tmp_path, name):
    """nivo-sendmail under another name, as the mailq or newaliases link."""
    link = tmp_path / "bin" / name
    link.parent.mkdir(exist_ok=True)
    link.symlink_to(mq.tool("nivo-sendmail"))
    return str(link)


def run(command, root, *args, input=b""):
    env = {k: v for k, v in os.environ.items() if k != "NIVO_ROOT"}
    return subprocess.run([command, "--root", str(root)] + list(args),
                          input=input, capture_output=True, env=env,
                          timeout=60)


def host_queue_text(host):
    printed = subprocess.run(
        [str(host_support.host_binary()), "queue", "--root", str(host.root),
         "--limit", "500"], capture_output=True, timeout=30)
    assert printed.returncode == 0, printed.stderr
    return printed.stdout


def broken_queue_root(tmp_path):
    """A state root whose queue database is a folder: nothing can be
    queued there, for now."""
    root = tmp_path / "broken"
    (root / mq.QUEUE_DB.lstrip("/")).mkdir(parents=True)
    return root


@pytest.mark.parametrize("name,args,input,status,reason", [
    ("unknown mode", ["-bv", "a@example.org"], MESSAGE, EX_USAGE,
     b"-bv is not offered"),
    ("flag without its value", ["-t", "-f"], MESSAGE, EX_USAGE,
     b"-f needs a value"),
    ("no recipient named", [], MESSAGE, EX_USAGE, b"no recipient given"),
    ("addresses with -bp", ["-bp", "a@example.org"], b"", EX_USAGE,
     b"not for -bp"),
    ("not a message: blank", ["a@example.org"], b"\n \r\n", EX_DATAERR,
     b"empty"),
    ("not a message: a NUL byte", ["-t"], b"To: a@example.org\n\nx\0y\n",
     EX_DATAERR, b"NUL byte"),
    ("refused address", ["-t"], b"To: a@example.org, broken@\nSubject: s\n"
     b"\nbody\n", EX_DATAERR, b"recipient address"),
    ("too many recipients", [], MESSAGE, EX_USAGE, b"more than 100"),
])
def test_sendmail_exits_with_sendmails_statuses(host, name, args, input,
                                                status, reason):
    mq.configure(host, enable=False)  # only what is queued matters here
    if name == "too many recipients":
        args = ["r%03d@example.net" % i for i in range(101)]
    result = mq.sendmail(host, *args, input=input)
    assert result.returncode == status, (name, result.stderr)
    assert reason in result.stderr and result.stderr.count(b"\n") == 1, name
    assert result.stdout == b"" and mq.rows(host) == [], name


def test_sendmail_that_cannot_queue_now_asks_to_try_again(tmp_path):
    root = broken_queue_root(tmp_path)
    sendmail = mq.tool("nivo-sendmail")
    for args in (["a@example.org"], ["-bp"], ["-q"]):
        result = run(sendmail, root, *args, input=MESSAGE)
        assert result.returncode == EX_TEMPFAIL, (args, result.stderr)
        assert result.stderr.count(b"\n") == 1, args
        assert b"notification queue" in result.stderr, (args, result.stderr)
    # No state root at all, without --root: the device is not ready yet.
    missing = subprocess.run(
        [sendmail, "a@example.org"], input=MESSAGE, capture_output=True,
        env=dict(os.environ, NIVO_ROOT=str(tmp_path / "none")), timeout=60)
    assert missing.returncode == EX_TEMPFAIL, missing.stderr
    # A --root that is not a folder is the caller's mistake.
    given = run(sendmail, tmp_path / "none", "a@example.org", input=MESSAGE)
    assert given.returncode == EX_USAGE, given.stderr
    # nivo-notify keeps its own statuses.
    notify = run(mq.tool("nivo-notify"), root, "--subject", "s", "--body",
                 "b")
    assert notify.returncode == 1, notify.stderr


def test_mailq_prints_the_queue_as_the_host_does(host, tmp_path):
    mq.configure(host, enable=False)  # the rows stay as they are queued
    mailq = linked(tmp_path, "mailq")
    for command, args in ((mq.tool("nivo-sendmail"), ["-bp"]),
                          (mailq, [])):
        empty = run(command, host.root, *args)
        assert (empty.returncode, empty.stdout, empty.stderr) == (
            0, b"Mail queue is empty\n", b""), command

    assert mq.sendmail(host, "root", input=b"Subject: SMART error\n\n"
                       b"sda failing\n").returncode == 0
    assert mq.sendmail(host, "-t", input=b"To: a@example.org, b@example.org"
                       b"\nSubject: RAID degraded\n\nmd0\n").returncode == 0
    printed = run(mailq, host.root)
    assert printed.returncode == 0, printed.stderr
    assert printed.stdout == host_queue_text(host)
    first, reply, first_by, second, _, routed = (
        printed.stdout.decode().splitlines())
    assert first_by == "    submitted by root"
    newest, oldest = [r["id"] for r in reversed(mq.rows(host))]
    # Explicit addresses go outside the rules; a local name by them.
    assert re.fullmatch(r"%d  not_sent  0  \S+ \S+Z  -  LocalMail/notice  "
                        r"a@example.org,b@example.org  RAID degraded"
                        % newest, first), first
    assert "switched off" in reply
    assert second.startswith("%d  not_sent  " % oldest)
    assert second.endswith("(stored recipients)  SMART error")
    assert routed == "    rule default group default submitted by root"


def test_q_makes_a_retrying_notification_due_now(host, smtpd_factory):
    # The first attempt is told to try later, and the next one is an hour
    # away.
    first = smtpd_factory("plain", reject_rcpt={"admin@example.org"},
                          reject_reply="451 4.3.0 mailbox busy, try later")
    mq.configure(host, first, notify_retry_first=3600, notify_retry_max=3600)
    assert mq.sendmail(host, "-t", input=MESSAGE).returncode == 0
    mq.wait_until(lambda: mq.rows(host)[0]["status"] == "retrying",
                  what="the first attempt told to try later")
    first.stop()
    second = smtpd_factory("plain", host=first.host, port=first.port)
    time.sleep(1.5)  # six polls of the worker
    assert second.messages == []  # it waits for its hour
    result = mq.sendmail(host, "-q15m")
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")
    mq.wait_until(lambda: second.messages, what="the retried mail")
    assert second.messages[0].rcpt_tos == ["admin@example.org"]
    mq.wait_until(lambda: mq.rows(host)[0]["status"] == "sent",
                  what="the row sent")
    # Nothing waiting: still fine.
    assert mq.sendmail(host, "-q").returncode == 0


def test_bi_and_newaliases_do_nothing(tmp_path):
    # There are no aliases to build: not even a state root is needed.
    for command, args in ((mq.tool("nivo-sendmail"), ["-bi"]),
                          (linked(tmp_path, "newaliases"), [])):
        result = run(command, tmp_path / "none", *args)
        assert (result.returncode, result.stdout, result.stderr) == (
            0, b"", b""), command
    assert not (tmp_path / "none").exists()


def test_version_is_the_projects():
    cmake = (host_support.source_dir() / "CMakeLists.txt").read_text()
    version = re.search(r"project\(\S+ VERSION (\S+)", cmake).group(1)
    programs = {"nivo-sendmail": mq.tool("nivo-sendmail"),
                "nivo-notify": mq.tool("nivo-notify"),
                "nivo-webapi": str(host_support.host_binary())}
    for name, program in programs.items():
        result = subprocess.run([program, "--version"],
                                capture_output=True, timeout=30)
        assert (result.returncode, result.stdout, result.stderr) == (
            0, ("%s %s\n" % (name, version)).encode(), b""), name


class SmtpPipe:
    """An SMTP client on the stdin/stdout of `nivo-sendmail -bs`; every
    read gives up after 30 seconds."""

    def __init__(self, root):
        self.process = subprocess.Popen(
            [mq.tool("nivo-sendmail"), "--root", str(root), "-bs"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE)
        self.buffer = b""

    def line(self):
        deadline = time.monotonic() + 30
        while b"\r\n" not in self.buffer:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.process.stdout], [], [],
                                        max(left, 0))
            assert ready, "no reply within 30 seconds"
            chunk = os.read(self.process.stdout.fileno(), 4096)
            assert chunk, "the session ended early"
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line.decode()

    def reply(self):
        """The code and the text of the last line of one reply."""
        lines = [self.line()]
        while lines[-1][3:4] == "-":
            lines.append(self.line())
        return int(lines[-1][:3]), lines[-1][4:]

    def send(self, text):
        self.process.stdin.write(text.encode() + b"\r\n")
        self.process.stdin.flush()

    def command(self, text):
        self.send(text)
        return self.reply()

    def finish(self):
        assert self.command("QUIT")[0] == 221
        return self.process.wait(timeout=30)


def test_bs_speaks_smtp_and_queues_each_message_as_stdin_does(
        host, smtpd_factory):
    server = smtpd_factory("plain")
    mq.configure(host, server)
    smtp = SmtpPipe(host.root)
    assert smtp.reply()[0] == 220
    # Out of order, malformed, or not offered: refused, the session goes on.
    assert smtp.command("MAIL FROM:<cron@nas.example>")[0] == 503
    assert smtp.command("HELO")[0] == 501
    smtp.send("EHLO client.example")
    code, last = smtp.reply()
    assert code == 250
    assert smtp.command("RCPT TO:<a@example.org>")[0] == 503
    assert smtp.command("DATA")[0] == 503
    assert smtp.command("VRFY root")[0] == 502
    assert smtp.command("FROB")[0] == 500
    assert smtp.command("NOOP")[0] == 250
    assert smtp.command("MAIL FROM:<x@example.org> SIZE=999999999")[0] == 552
    assert smtp.command("MAIL FROM:<x@example.org> AUTH=<>")[0] == 555

    # One: to a local name (the stored recipient), with dot-stuffed lines.
    assert smtp.command("MAIL FROM:<cron@nas.example> BODY=8BITMIME")[0] \
        == 250
    assert smtp.command("RCPT TO:<a@b@c>")[0] == 553
    assert smtp.command("RCPT TO:<root>")[0] == 250
    assert smtp.command("DATA")[0] == 354
    for line in ("Subject: nightly backup", "", "..hidden is a file",
                 "..", "done", "."):
        smtp.send(line)
    code, text = smtp.reply()
    assert code == 250, text
    first = int(text.rsplit(" ", 1)[1])

    # A transaction given up, then one that is not a message.
    assert smtp.command("MAIL FROM:<>")[0] == 250
    assert smtp.command("RSET")[0] == 250
    assert smtp.command("RCPT TO:<a@example.org>")[0] == 503
    assert smtp.command("MAIL FROM:<>")[0] == 250
    assert smtp.command("RCPT TO:<a@example.org>")[0] == 250
    assert smtp.command("DATA")[0] == 354
    smtp.send("Subject: x\r\n\r\nbo\0dy\r\n.")
    code, text = smtp.reply()
    assert code == 554 and "NUL byte" in text, text

    # Two: an envelope recipient named in Bcc gets a copy of its own.
    assert smtp.command("MAIL FROM:<>")[0] == 250
    for rcpt in ("a@example.org", "hidden@example.net"):
        assert smtp.command("RCPT TO:<%s>" % rcpt)[0] == 250
    assert smtp.command("DATA")[0] == 354
    smtp.send("To: a@example.org\r\nBcc: hidden@example.net\r\n"
              "Subject: quota\r\n\r\nAt 91%.\r\n.")
    code, text = smtp.reply()
    assert code == 250, text
    second = [int(i) for i in text.split("queued as ")[1].split()]
    assert smtp.finish() == 0

    rows = {r["id"]: r for r in mq.rows(host)}
    assert sorted(rows) == [first] + second
    assert rows[first]["reply_to"] == "cron@nas.example"
    received = mq.wait_until(lambda: len(server.messages) >= 3 and
                             server.messages, what="3 mails")
    by_rcpt = {tuple(r.rcpt_tos): r.message for r in received}
    assert sorted(by_rcpt) == [("a@example.org",), ("hidden@example.net",),
                               (mq.RECIPIENT,)]
    backup = by_rcpt[(mq.RECIPIENT,)]
    assert str(backup["Subject"]) == mq.PREFIX + " nightly backup"
    assert backup.get_content().replace("\r\n", "\n") == (
        ".hidden is a file\n.\ndone\n")
    assert b"hidden@example.net" not in by_rcpt[("a@example.org",)] \
        .as_bytes()


def test_bs_says_451_when_it_cannot_queue(tmp_path):
    smtp = SmtpPipe(broken_queue_root(tmp_path))
    assert smtp.reply()[0] == 220
    for command in ("HELO client.example", "MAIL FROM:<>",
                    "RCPT TO:<a@example.org>"):
        assert smtp.command(command)[0] == 250, command
    assert smtp.command("DATA")[0] == 354
    smtp.send("Subject: s\r\n\r\nbody\r\n.")
    code, text = smtp.reply()
    assert code == 451 and "notification queue" in text, text
    assert smtp.finish() == 0


def test_bs_takes_at_most_100_recipients_per_message(host):
    mq.configure(host, enable=False)  # only what is queued matters here
    smtp = SmtpPipe(host.root)
    assert smtp.reply()[0] == 220
    assert smtp.command("EHLO client.example")[0] == 250
    assert smtp.command("MAIL FROM:<>")[0] == 250
    addresses = ["r%03d@example.net" % i for i in range(101)]
    codes = [smtp.command("RCPT TO:<%s>" % a)[0] for a in addresses]
    assert codes == [250] * 100 + [452]
    assert smtp.command("DATA")[0] == 354
    smtp.send("Subject: many\r\n\r\nbody\r\n.")
    assert smtp.reply()[0] == 250
    assert smtp.finish() == 0
    [row] = mq.rows(host)
    assert row["recipients"].split("\n") == addresses[:100]
