"""Each delivery attempt is one line of the system log, as an administrator
reads a mail system's: the queue id, the recipients, the server, the delay,
the attempt's number, the status and the server's own reply (or what
failed). The host's --log-stderr copy shows the lines."""
import re
import socket

from support import mailqueue as mq

RECIPIENT = mq.RECIPIENT


def line_of(host, queue_id, status, timeout=20):
    pattern = re.compile(r"mail queue: id=%d (user=\S+ )?to=" % queue_id)
    return mq.wait_until(
        lambda: next((l for l in host.log_lines() if pattern.search(l) and
                      " status=%s " % status in l), None),
        timeout, what="the log line of %d" % queue_id)


def queued(result):
    assert result.returncode == 0, result.stderr
    return int(result.stdout)


def test_a_sent_mail_names_its_recipient_server_and_the_reply(
        host, smtpd_factory):
    server = smtpd_factory("plain")
    mq.configure(host, server)
    queue_id = queued(mq.notify(host, "--subject", "Disk 2 failed",
                                "--body", "Replace it."))
    line = line_of(host, queue_id, "sent")
    assert re.search(
        r"mail queue: id=%d user=root to=<%s> relay=smtp:127\.0\.0\.1:%d delay=\d+ "
        r"attempts=1 status=sent \(250 [^)]*\)$" % (
            queue_id, re.escape(RECIPIENT), server.port), line), line


def test_failed_attempts_say_what_failed_and_which_attempt_it_was(
        host, smtpd_factory):
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    port = closed.getsockname()[1]
    try:
        mq.configure(host, port=port)
        waiting = queued(mq.notify(host, "--subject", "UPS on battery",
                                   "--body", "x"))
        line = line_of(host, waiting, "retrying")
        assert "attempts=1" in line and "relay=smtp:127.0.0.1:%d" % port in line
        assert re.search(r" status=retrying \(connect.*\)$", line), line
    finally:
        closed.close()

    server = smtpd_factory("plain", reject_rcpt={"gone@example.com"})
    mq.configure(host, server)
    refused = queued(mq.notify(host, "--subject", "Quota", "--to",
                               "gone@example.com", "--body", "x"))
    line = line_of(host, refused, "failed")
    assert "to=<gone@example.com>" in line and "550" in line, line
