"""Delivery of queued notifications end to end: the real host (whose
delivery module runs the worker), the two commands, and a real SMTP server
(aiosmtpd)."""
import email
import email.header
import email.policy
import resource
import signal
import socket
import sqlite3
import subprocess
import time

import pytest

from support import mailqueue as mq


def text_of(message):
    """The decoded body with LF line ends."""
    return message.get_content().replace("\r\n", "\n")


def wait_for_messages(server, count, timeout=20):
    return mq.wait_until(lambda: len(server.messages) >= count and
                         server.messages, timeout, what="%d mails" % count)


def row_of(host, queue_id):
    return next(r for r in mq.rows(host) if r["id"] == queue_id)


def wait_for_row(host, queue_id, predicate, timeout=20):
    return mq.wait_until(lambda: predicate(row_of(host, queue_id)) and
                         row_of(host, queue_id), timeout,
                         what="row %d to change" % queue_id)


def queued_id(result):
    assert result.returncode == 0, result.stderr
    return int(result.stdout)


BODY = ("Disk 2 of the pool failed.\r\n"
        ".a line that starts with a dot\n"
        "ünïcödé text and a very long line: " + "x" * 150 + "\r"
        "last line")


def test_a_notification_arrives_with_the_headers_of_a_real_mail(
        host, smtpd_factory):
    server = smtpd_factory("plain")
    mq.configure(host, server)
    queue_id = queued_id(mq.notify(
        host, "--subject", "Plattenfehler: Disk 2 ausgefallen", "--event",
        "DiskFailed", input=BODY.encode()))
    received = wait_for_messages(server, 1)[0]
    row = wait_for_row(host, queue_id, lambda r: r["status"] == "sent")

    # The strict parser finds no defect anywhere.
    strict = email.message_from_bytes(received.data,
                                      policy=email.policy.strict)
    assert not strict.defects
    message = received.message
    assert message["From"].addresses[0].display_name == mq.SENDER_NAME
    assert message["From"].addresses[0].addr_spec == mq.SENDER_MAIL
    assert received.mail_from == mq.SENDER_MAIL
    assert [a.addr_spec for a in message["To"].addresses] == [mq.RECIPIENT]
    assert received.rcpt_tos == [mq.RECIPIENT]
    assert str(message["Subject"]) == (
        mq.PREFIX + " Plattenfehler: Disk 2 ausgefallen")
    assert message["Message-ID"] == row["message_id"]
    assert message["Date"].datetime.timestamp() == row["queued_at"]
    assert message["MIME-Version"] == "1.0"
    assert message.get_content_type() == "text/plain"
    assert message.get_content_charset() == "utf-8"
    assert message["Content-Transfer-Encoding"] == "quoted-printable"
    assert message["Auto-Submitted"] == "auto-generated"
    for line in received.data.split(b"\r\n"):
        assert len(line) < 78, line
    assert b"\n" not in received.data.replace(b"\r\n", b"")
    assert text_of(message) == (
        "Disk 2 of the pool failed.\n.a line that starts with a dot\n"
        "ünïcödé text and a very long line: " + "x" * 150 + "\nlast line\n")
    assert row["attempts"] == 1
    assert [a["outcome"] for a in mq.attempts(host, queue_id)] == ["sent"]


def test_non_ascii_subject_is_encoded_and_decodes_back(host, smtpd_factory):
    server = smtpd_factory("plain")
    mq.configure(host, server)
    queued_id(mq.notify(host, "--subject", "Lüfter dreht nicht", "--body", ""))
    received = wait_for_messages(server, 1)[0]
    raw_subject = [l for l in received.data.split(b"\r\n")
                   if l.startswith(b"Subject:")][0]
    assert b"=?UTF-8?" in raw_subject
    assert str(received.message["Subject"]) == mq.PREFIX + " Lüfter dreht nicht"


@pytest.mark.parametrize("prefix", ["", mq.PREFIX, "[Speicher-Süd]"])
def test_a_long_non_ascii_subject_keeps_every_header_line_short(
        host, smtpd_factory, prefix):
    server = smtpd_factory("plain")
    mq.configure(host, server, prefix=prefix)
    subject = ("Lüfter 2 im Gehäuse des Speichers dreht sich nicht mehr – "
               "Temperatur über 70 °C, bitte prüfen: 温度警告 🌡")
    queued_id(mq.notify(host, "--subject", subject, "--body", "x"))
    received = wait_for_messages(server, 1)[0]
    head = received.data.split(b"\r\n\r\n", 1)[0]
    for line in head.split(b"\r\n"):
        assert len(line) <= 78, line
    assert b"=?UTF-8?" in head
    want = f"{prefix} {subject}" if prefix else subject
    assert str(received.message["Subject"]) == want
    assert not email.message_from_bytes(
        received.data, policy=email.policy.strict).defects


@pytest.mark.parametrize("helo_name", [None, "nas.example.org"])
def test_the_message_id_names_the_device(host, smtpd_factory, helo_name):
    server = smtpd_factory("plain")
    mq.configure(host, server)
    if helo_name:
        host.write_conf(mq.SMTP_CONF, "smtp_helo_name", helo_name)
    queue_id = queued_id(mq.notify(host, "--subject", "s", "--body", "b"))
    received = wait_for_messages(server, 1)[0]
    domain = helo_name or mq.message_id_domain()
    assert received.message["Message-ID"] == row_of(host, queue_id)[
        "message_id"]
    assert received.message["Message-ID"].endswith(f"@{domain}>")


def test_sendmail_t_arrives_from_the_stored_sender(host, smtpd_factory):
    server = smtpd_factory("plain")
    mq.configure(host, server)
    cron_mail = (b"From: \"Cron Daemon\" <cron@other.example>\n"
                 b"To: admin@example.org\n"
                 b"Subject: Cron <root@nas> run-parts /etc/cron.daily\n"
                 b"Content-Type: text/plain; charset=UTF-8\n"
                 b"\n"
                 b"logrotate: error rotating /var/log/syslog\n")
    result = mq.sendmail(host, "-t", "-i", "-FCron Daemon", "-f",
                         "cron@other.example", "-oem", input=cron_mail)
    assert result.returncode == 0, result.stderr
    received = wait_for_messages(server, 1)[0]
    message = received.message
    assert message["From"].addresses[0].addr_spec == mq.SENDER_MAIL
    assert message["Reply-To"].addresses[0].addr_spec == "cron@other.example"
    assert received.rcpt_tos == ["admin@example.org"]
    assert str(message["Subject"]) == (
        mq.PREFIX + " Cron <root@nas> run-parts /etc/cron.daily")
    assert text_of(message) == (
        "logrotate: error rotating /var/log/syslog\n")


def test_sendmail_t_keeps_bcc_addresses_from_every_other_recipient(
        host, smtpd_factory):
    server = smtpd_factory("plain")
    mq.configure(host, server)
    message = (b"To: admin@example.org\nCc: ops@example.com\n"
               b"Bcc: audit@example.net,\n hidden@example.net, "
               b"ops@example.com\nSubject: disk report\n\nAll fine.\n")
    result = mq.sendmail(host, "-t", "-i", input=message)
    assert result.returncode == 0, result.stderr
    received = wait_for_messages(server, 3)
    by_rcpt = {tuple(r.rcpt_tos): r.message for r in received}
    assert sorted(by_rcpt) == [("admin@example.org", "ops@example.com"),
                               ("audit@example.net",), ("hidden@example.net",)]
    for rcpts, mail in by_rcpt.items():
        # Every copy has the message's own To and Cc, and no Bcc.
        raw = mail.as_bytes()
        for blind in (b"audit@example.net", b"hidden@example.net"):
            assert blind not in raw, rcpts
        assert (mail["To"], mail["Cc"]) == ("admin@example.org",
                                            "ops@example.com")
        assert "Bcc" not in mail and text_of(mail) == "All fine.\n"
    # A Bcc address that cannot be used queues none of the copies.
    refused = mq.sendmail(host, "-t", input=b"To: admin@example.org\n"
                          b"Bcc: audit@example.net, broken@\n"
                          b"Subject: x\n\nbody\n")
    assert refused.returncode == 65 and b"recipient" in refused.stderr
    assert len(mq.rows(host)) == 3


@pytest.mark.parametrize("charset,raw,text", [
    ("iso-8859-1", b"caf\xe9 \xbd", "café ½"),
    ("windows-1252", b"\x80 5, \x93quoted\x94 \x85", "€ 5, “quoted” …"),
    # Mail programs write Windows-1252 and call it ISO-8859-1.
    ("ISO-8859-1", b"\x96 \x92", "– ’"),
    ("iso-8859-15", b"\xa4 \xbd \xe9", "€ œ é"),
])
def test_sendmail_reads_single_byte_charsets_into_their_characters(
        host, charset, raw, text):
    mq.configure(host, enable=False)  # only what is queued matters here
    encoded = "=?%s?Q?%s?=" % (charset, "".join("=%02X" % b for b in raw))
    message = (b"To: admin@example.org\nSubject: " + encoded.encode() +
               b"\nContent-Type: text/plain; charset=\"" + charset.encode() +
               b"\"\nContent-Transfer-Encoding: 8bit\n\n" + raw + b"\n")
    result = mq.sendmail(host, "-t", input=message)
    assert result.returncode == 0, result.stderr
    [row] = mq.rows(host)
    assert (row["subject"], row["body"]) == (text, text + "\n")


def test_sendmail_keeps_a_mail_with_8_bit_headers_or_a_long_subject(host):
    mq.configure(host, enable=False)  # only what is queued matters here
    legacy = (b"From: \"J\xf6rg\" <joerg@other.example>\nTo: a@example.org\n"
              b"Subject: L\xfcfter \x80 5\n\nbody\n")
    long_subject = (b"To: a@example.org\nSubject: " + "ü".encode() * 1000 +
                    b"\n\nbody\n")
    for message in (legacy, long_subject):
        result = mq.sendmail(host, "-t", input=message)
        assert result.returncode == 0, result.stderr
    first, second = mq.rows(host)
    assert (first["subject"], first["reply_to"]) == ("Lüfter € 5",
                                                     "joerg@other.example")
    # Shortened within the queue's 900 bytes, on a character's edge.
    assert second["subject"] == "ü" * 448 + "…"


DOTTED = b"To: admin@example.org\nSubject: grouped\n\nline\n.\nafter\n"


@pytest.mark.parametrize("flags,body,reply_to", [
    (["-ti"], "line\n.\nafter\n", None),
    (["-it"], "line\n.\nafter\n", None),
    (["-t"], "line\n", None),
    (["-oit"], None, None),  # -o takes "it" as its option: no -t
    (["-itFCron", "-odi", "-oem", "-B8BITMIME"], "line\n.\nafter\n", None),
    (["-tfcron@host.example"], "line\n", "cron@host.example"),
    (["-tif", "cron@host.example"], "line\n.\nafter\n", "cron@host.example"),
    (["-d0.1", "-t"], "line\n", None),
])
def test_sendmail_takes_flags_grouped_as_getopt_does(host, flags, body,
                                                      reply_to):
    mq.configure(host, enable=False)  # only what is queued matters here
    result = mq.sendmail(host, *flags, input=DOTTED)
    if body is None:
        # No recipient on the command line: a usage error (EX_USAGE).
        assert result.returncode == 64 and b"no recipient" in result.stderr
        assert mq.rows(host) == []
        return
    assert result.returncode == 0, result.stderr
    [row] = mq.rows(host)
    assert (row["recipients"], row["body"], row["reply_to"]) == (
        "admin@example.org", body, reply_to)


def test_sendmail_help_prints_its_usage_and_queues_nothing(host):
    mq.configure(host)
    result = mq.sendmail(host, "--help", input=b"Subject: x\n\nbody\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(b"usage: nivo-sendmail") and \
        result.stderr == b""
    assert mq.rows(host) == []


def test_sendmail_to_a_local_name_goes_to_the_stored_recipients(
        host, smtpd_factory):
    server = smtpd_factory("plain")
    mq.configure(host, server, mail=("ops@example.com", "night@example.com"))
    result = mq.sendmail(host, "root", input=b"Subject: SMART error\n\n"
                         b"Device /dev/sda: 8 offline uncorrectable\n.\n"
                         b"not part of the mail\n")
    assert result.returncode == 0, result.stderr
    received = wait_for_messages(server, 1)[0]
    assert received.rcpt_tos == ["ops@example.com", "night@example.com"]
    assert "not part" not in text_of(received.message)


def test_server_down_then_up_delivers_after_a_retry(host, smtpd_factory):
    # A bound socket that does not listen: connections are refused.
    closed = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    closed.bind(("127.0.0.1", 0))
    port = closed.getsockname()[1]
    mq.configure(host, port=port)
    queue_id = queued_id(mq.notify(host, "--subject", "UPS on battery",
                                   "--body", "Mains power lost."))
    row = wait_for_row(host, queue_id, lambda r: r["status"] == "retrying")
    assert row["attempts"] >= 1 and "connect" in row["last_reply"]
    assert row["next_attempt"] is not None
    closed.close()
    server = smtpd_factory("plain", host="127.0.0.1", port=port)
    received = wait_for_messages(server, 1, timeout=30)[0]
    row = wait_for_row(host, queue_id, lambda r: r["status"] == "sent")
    assert row["attempts"] >= 2
    assert received.message["Message-ID"] == row["message_id"]
    outcomes = [a["outcome"] for a in mq.attempts(host, queue_id)]
    assert outcomes[-1] == "sent" and set(outcomes[:-1]) == {"retrying"}


def test_a_relay_slower_than_smtp_timeout_gets_the_notification_once(
        host, smtpd_factory):
    # The relay takes the message in and answers its end 4 s later: past
    # smtp_timeout, within smtp_data_timeout. Giving up on that reply would
    # leave the relay a copy at every retry.
    server = smtpd_factory("plain", data_delay=4)
    mq.configure(host, server, smtp_timeout=2, smtp_data_timeout=10)
    queue_id = queued_id(mq.notify(host, "--subject", "Slow relay",
                                   "--body", "once"))
    row = wait_for_row(host, queue_id, lambda r: r["status"] == "sent")
    time.sleep(3)  # a retry, had there been one, would have come by now
    assert len(server.messages) == 1
    assert row["attempts"] == 1
    assert [a["outcome"] for a in mq.attempts(host, queue_id)] == ["sent"]


def test_new_settings_end_the_backoff_of_a_waiting_notification(
        host, smtpd_factory, refused_port):
    # Ten minutes to the next attempt; new settings make it due at once.
    mq.configure(host, port=refused_port, notify_retry_first=600,
                 notify_retry_max=3600)
    queue_id = queued_id(mq.notify(host, "--subject", "UPS on battery",
                                   "--body", "Mains power lost."))
    row = wait_for_row(host, queue_id, lambda r: r["status"] == "retrying")
    assert row["next_attempt"] - time.time() > 500
    server = smtpd_factory("plain")
    mq.configure(host, server, notify_retry_first=600, notify_retry_max=3600)
    received = wait_for_messages(server, 1, timeout=10)[0]
    row = wait_for_row(host, queue_id, lambda r: r["status"] == "sent")
    assert received.message["Message-ID"] == row["message_id"]
    assert row["attempts"] == 2


def test_a_refused_recipient_fails_once_and_is_never_retried(
        host, smtpd_factory):
    server = smtpd_factory("plain", reject_rcpt={"gone@example.com"})
    mq.configure(host, server)
    queue_id = queued_id(mq.notify(host, "--subject", "Quota exceeded",
                                   "--to", "gone@example.com", "--body", "x"))
    row = wait_for_row(host, queue_id, lambda r: r["status"] == "failed")
    assert row["attempts"] == 1
    assert "550" in row["last_reply"] and "recipient" in row["last_reply"]
    time.sleep(3)  # three times the retry wait
    assert row_of(host, queue_id)["attempts"] == 1
    assert server.messages == []


def test_a_recipient_told_to_try_later_gets_it_on_a_later_attempt(
        host, smtpd_factory):
    # 451 for one of two recipients: the other has it at once, the first
    # is owed it still, and only the first gets the later attempt.
    later = "451 4.3.0 <{address}>: mailbox busy, try later"
    first = smtpd_factory("plain", reject_rcpt={"busy@example.com"},
                          reject_reply=later)
    mq.configure(host, first)
    queue_id = queued_id(mq.notify(
        host, "--subject", "Pool degraded", "--to", "ops@example.com",
        "--to", "busy@example.com", "--body", "Disk 3 left the pool."))
    row = wait_for_row(host, queue_id, lambda r: r["attempts"] >= 1)
    assert row["status"] == "retrying" and row["next_attempt"] is not None
    assert "451" in row["last_reply"]
    assert [m.rcpt_tos for m in first.messages] == [["ops@example.com"]]
    first.stop()
    second = smtpd_factory("plain", host=first.host, port=first.port)
    received = wait_for_messages(second, 1, timeout=30)[0]
    row = wait_for_row(host, queue_id, lambda r: r["status"] == "sent")
    assert received.rcpt_tos == ["busy@example.com"]
    assert received.message["Message-ID"] == row["message_id"]
    time.sleep(3)  # three times the retry wait: nothing more goes out
    assert len(first.messages) == 1 and len(second.messages) == 1
    item = next(i for i in mq.queue_list(host)["items"] if i["id"] == queue_id)
    assert item["status"] == "sent" and item["last_reply"] == "sent"


def test_a_digest_told_to_try_later_for_one_recipient_is_held_for_it(
        host, smtpd_factory):
    later = "451 4.3.0 <{address}>: mailbox busy, try later"
    first = smtpd_factory("plain", reject_rcpt={"busy@example.com"},
                          reject_reply=later)
    mq.configure(host, first, mail=("ops@example.com", "busy@example.com"),
                 notify_limit=1, notify_limit_window=3600)
    ids = [queued_id(mq.notify(host, "--subject", "burst %d" % i, "--body",
                               "x")) for i in range(3)]
    mq.wait_until(lambda: sum(r["status"] == "held" for r in mq.rows(host))
                  >= 2, what="two held")
    # The single mail went out with a 451 for busy@: it is retried alone.
    host.write_conf(mq.SMTP_CONF, "notify_limit_window", 1)
    mq.wait_until(lambda: any("digest" in str(m.message["Subject"]) or
                              "held back" in str(m.message["Subject"])
                              for m in first.messages), what="a digest")
    mq.wait_until(lambda: all(
        i["waiting"] == ["busy@example.com"] and i["status"] != "sending"
        for i in mq.queue_list(host)["items"]),
        what="every row owed to busy@ only")
    items = mq.queue_list(host)["items"]
    assert {i["status"] for i in items} <= {"held", "retrying"}
    assert all(i["to"] == ["ops@example.com", "busy@example.com"] and
               i["refused"] == [] for i in items)
    first.stop()
    second = smtpd_factory("plain", host=first.host, port=first.port)
    mq.wait_until(lambda: all(r["status"] == "sent" for r in mq.rows(host)),
                  timeout=30, what="every notification sent")
    # busy@ got each notification once, alone or in a digest.
    bodies = "".join(text_of(m.message) + str(m.message["Subject"])
                     for m in second.messages)
    assert all(m.rcpt_tos == ["busy@example.com"] for m in second.messages)
    for i in range(3):
        assert bodies.count("burst %d" % i) == 1
    # Every notification of a digest has the digest's attempt in its history.
    for queue_id in ids:
        outcomes = [a["outcome"] for a in mq.attempts(host, queue_id)]
        assert len(outcomes) == row_of(host, queue_id)["attempts"]


def test_a_digest_that_keeps_failing_does_not_hold_up_the_others(
        host, smtpd_factory):
    later = "451 4.3.0 <{address}>: mailbox busy, try later"
    server = smtpd_factory("plain", reject_rcpt={"busy@example.com"},
                           reject_reply=later)
    mq.configure(host, server, notify_limit=1, notify_limit_window=3600)
    first = queued_id(mq.notify(host, "--subject", "first", "--body", "x"))
    wait_for_row(host, first, lambda r: r["status"] == "sent")
    # The oldest held one is for a recipient that defers every attempt.
    stuck = queued_id(mq.notify(host, "--subject", "stuck", "--to",
                                "busy@example.com", "--body", "x"))
    others = [queued_id(mq.notify(host, "--subject", "other %d" % i,
                                  "--body", "x")) for i in range(2)]
    mq.wait_until(lambda: all(row_of(host, i)["status"] == "held"
                              for i in [stuck] + others), what="three held")
    host.write_conf(mq.SMTP_CONF, "notify_limit_window", 1)
    for queue_id in others:
        wait_for_row(host, queue_id, lambda r: r["status"] == "sent")
    digest = wait_for_messages(server, 2)[1]
    assert digest.rcpt_tos == [mq.RECIPIENT]
    assert "2 notifications held back" in str(digest.message["Subject"])
    # It quotes the limit that held them, not the one of now.
    assert "the limit of 1 mail per 3600 seconds allows" in \
        digest.message.get_payload(decode=True).decode()
    row = wait_for_row(host, stuck, lambda r: r["attempts"] >= 2)
    assert row["status"] == "held" and "451" in row["last_reply"]
    assert row["next_attempt"] is not None


def test_a_refused_login_waits_for_new_settings_then_goes_out(
        host, smtpd_factory):
    server = smtpd_factory("plain", user="nas", password="right-pass")
    mq.configure(host, server, user="nas", password="wrong-pass")
    queue_id = queued_id(mq.notify(host, "--subject", "Backup failed",
                                   "--body", "Job 7 failed."))
    row = wait_for_row(host, queue_id,
                       lambda r: r["attempts"] >= 1 and r["status"] == "queued")
    assert row["next_attempt"] is None
    assert "login failed" in row["last_reply"] and "535" in row["last_reply"]
    delivery = mq.queue_list(host)["delivery"]
    assert delivery["failing_since"] is not None
    assert "535" in delivery["last_failure"]
    time.sleep(3)
    assert row_of(host, queue_id)["attempts"] == 1  # not retried on its own

    status, answer = host.call(mq.AUTH, "set", {"smtp_auth": {
        "enable": True, "user": "nas", "pass": "right-pass"}})
    assert (status, answer["success"]) == (200, True), answer
    started = time.monotonic()
    wait_for_messages(server, 1, timeout=10)
    assert time.monotonic() - started < 5
    wait_for_row(host, queue_id, lambda r: r["status"] == "sent")
    assert mq.queue_list(host)["delivery"]["failing_since"] is None


def test_with_mail_switched_off_a_notification_is_recorded_not_sent(
        host, smtpd_factory):
    server = smtpd_factory("plain")
    mq.configure(host, server, enable=False)
    result = mq.notify(host, "--subject", "Fan failure", "--body", "x")
    queue_id = queued_id(result)
    assert b"switched off" in result.stderr
    item = mq.queue_list(host)["items"][0]
    assert (item["id"], item["status"]) == (queue_id, "not_sent")
    assert "switched off" in item["last_reply"]
    # Switching mail on later does not deliver it.
    mq.configure(host, server)
    time.sleep(2)
    assert server.messages == []
    assert row_of(host, queue_id)["status"] == "not_sent"


def test_a_welcome_mail_needs_the_welcome_switch(host, smtpd_factory):
    server = smtpd_factory("plain")
    mq.configure(host, server, welcome=False)
    args = ("--event", "NewUserWelcome", "--to", "new@example.com",
            "--subject", "Welcome", "--body", "Your account is ready.")
    refused = mq.notify(host, *args)
    assert refused.returncode == 3
    assert b"welcome" in refused.stderr and refused.stdout == b""
    assert mq.rows(host) == []
    mq.configure(host, server, welcome=True)
    queued_id(mq.notify(host, *args))
    assert wait_for_messages(server, 1)[0].rcpt_tos == ["new@example.com"]


def test_a_burst_is_limited_and_the_rest_goes_out_in_digests(
        host, smtpd_factory):
    server = smtpd_factory("plain")
    # A long window while the burst comes: exactly the limit goes out alone.
    mq.configure(host, server, notify_limit=20, notify_limit_window=3600)
    subjects = ["burst %03d" % i for i in range(100)]
    for subject in subjects:
        queued_id(mq.notify(host, "--subject", subject, "--body",
                            "body of " + subject))
    mq.wait_until(lambda: sum(r["status"] == "held" for r in mq.rows(host))
                  == 80 and len(server.messages) == 20, timeout=60,
                  what="20 sent and 80 held")
    time.sleep(1)
    assert len(server.messages) == 20  # nothing more within the window
    # Once the window allows a mail again, the held ones go out together.
    host.write_conf(mq.SMTP_CONF, "notify_limit_window", 1)
    mq.wait_until(lambda: all(r["status"] == "sent" for r in mq.rows(host)),
                  timeout=60, what="every notification sent")
    singles, digests = [], []
    for received in server.messages:
        subject = str(received.message["Subject"])
        (digests if "held back" in subject else singles).append(received)
    assert len(singles) == 20 and len(digests) == 1
    seen = [str(m.message["Subject"])[len(mq.PREFIX) + 1:] for m in singles]
    body = text_of(digests[0].message)
    assert "80 notifications held back" in str(digests[0].message["Subject"])
    seen += [s for s in subjects if ": " + s + "\n" in body]
    assert sorted(seen) == subjects  # each exactly once
    # Every held notification is listed with its time.
    assert body.count(" UTC: burst ") == 80
    replies = [r["last_reply"] for r in mq.rows(host)]
    assert sum("digest" in r for r in replies) == 80


@pytest.mark.parametrize("args,input,reason", [
    (["--subject", "two\nlines", "--body", "x"], b"", b"line break"),
    (["--subject", "x\r"], b"body", b"line break"),
    (["--subject", "s"], b"caf\xe9 latin-1", b"not UTF-8"),
    (["--body", "x"], b"", b"--subject is required"),
    (["--subject", "s", "--body", "x", "--body-file", "/etc/hostname"], b"",
     b"not both"),
    (["--subject", "s", "--body-file", "/nonexistent/file"], b"",
     b"cannot open"),
    (["--subject", "s", "--to", "a@b.example\r\nRCPT TO:<x@y>"], b"x",
     b"line break"),
    (["--subject", "s", "--frobnicate"], b"x", b"unknown argument"),
])
def test_notify_refuses_bad_input_with_one_line_and_queues_nothing(
        host, args, input, reason):
    mq.configure(host)
    result = mq.notify(host, *args, input=input)
    assert result.returncode == 2
    assert reason in result.stderr
    assert result.stderr.count(b"\n") == 1 and result.stdout == b""
    assert mq.rows(host) == []


@pytest.mark.parametrize("message,reason", [
    (b"", b"empty"),
    (b"To: a@b.example\nSubject: x\n\nNUL \0 in the body\n", b"NUL byte"),
    (b"Subject: no recipient anywhere\n\nbody\n", b"no recipient"),
])
def test_sendmail_refuses_an_unusable_message(host, message, reason):
    mq.configure(host)
    result = mq.sendmail(host, "-t", "-i", input=message)
    assert result.returncode == 65, result.stderr  # EX_DATAERR
    assert reason in result.stderr and result.stderr.count(b"\n") == 1
    assert mq.rows(host) == []


def test_a_full_disk_fails_with_one_line_and_queues_nothing(host):
    mq.configure(host, enable=False)  # keep the worker out of the way
    queued_id(mq.notify(host, "--subject", "before", "--body", "x"))
    folder = host.device_path(mq.QUEUE_DB).parent
    largest = max(p.stat().st_size for p in folder.iterdir())

    def full_disk():
        # Writes past this size fail as on a full disk (EFBIG instead of
        # ENOSPC, with SIGXFSZ ignored so that the write call fails).
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (largest + 4096,) * 2)

    result = subprocess.run(
        [mq.tool("nivo-notify"), "--root", str(host.root), "--subject",
         "too big"], input=b"y" * 300000, capture_output=True,
        preexec_fn=full_disk, timeout=60)
    assert result.returncode == 1, result.stderr
    assert result.stderr.count(b"\n") == 1 and result.stdout == b""
    assert b"notification queue" in result.stderr
    assert [r["subject"] for r in mq.rows(host)] == ["before"]
    # The queue is intact and takes the next one.
    queued_id(mq.notify(host, "--subject", "after", "--body", "x"))
    assert [r["subject"] for r in mq.rows(host)] == ["before", "after"]


def test_an_id_that_cannot_be_printed_is_still_queued_and_says_so(host):
    # Exit 1 ("could not queue") would make a caller queue it again.
    mq.configure(host)
    with open("/dev/full", "wb") as full:
        result = subprocess.run(
            [mq.tool("nivo-notify"), "--root", str(host.root), "--subject",
             "printed nowhere", "--body", "x"], stdout=full,
            stderr=subprocess.PIPE, timeout=60)
    assert result.returncode == 0, result.stderr
    [row] = mq.rows(host)
    assert row["subject"] == "printed nowhere"
    assert result.stderr == (b"nivo-notify: queued as %d, but cannot print "
                             b"its id: No space left on device\n" % row["id"])


def test_final_rows_older_than_the_keep_time_are_removed(
        host_factory, smtpd_factory, tmp_path):
    root = tmp_path / "device"
    host = host_factory(root=root)
    server = smtpd_factory("plain", reject_rcpt={"gone@example.com"})
    mq.configure(host, server)
    sent = queued_id(mq.notify(host, "--subject", "kept a while",
                               "--body", "x"))
    failed = queued_id(mq.notify(host, "--subject", "refused", "--to",
                                 "gone@example.com", "--body", "x"))
    wait_for_row(host, sent, lambda r: r["status"] == "sent")
    wait_for_row(host, failed, lambda r: r["status"] == "failed")
    # The shortest keep time the Transport API stores is the one the queue
    # uses: a minute.
    answer = host.call("NIVO.Core.Notification.Mail.Transport", "set",
                       {"notify_keep": 60})[1]
    assert answer["success"], answer
    host.stop()
    # A row that still waits stays, however old it is.
    waiting = queued_id(mq.notify(host, "--subject", "still waiting",
                                  "--body", "x"))
    # The sent row and the waiting one were queued long ago; the failed one
    # is younger than the minute and stays.
    db = sqlite3.connect(str(host.device_path(mq.QUEUE_DB)), timeout=30)
    with db:
        db.execute("UPDATE notifications SET queued_at = queued_at - 86400"
                   " WHERE id IN (?, ?)", (sent, waiting))
    db.close()

    host = host_factory(root=root)
    mq.wait_until(lambda: [r["id"] for r in mq.rows(host)] ==
                  [failed, waiting], what="the old final row removed")
    assert mq.attempts(host, sent) == [] and mq.attempts(host, failed) != []
