"""The Message-ID that Queue/list shows for a local mail is the one the mail
carries when it reaches the SMTP server (aiosmtpd): the message's own when
it has one, else the device's; a mail told to try later keeps it on the
attempt that delivers it."""
import email
import email.policy

import pytest

from support import mailqueue as mq

LATER = "451 4.3.0 <{address}>: mailbox busy, try later"


def all_sent(host, count):
    """The listed items once there are `count`, all recorded sent."""
    items = mq.queue_list(host)["items"]
    return (len(items) == count and
            all(i["status"] == "sent" for i in items) and items)


@pytest.mark.parametrize("name,header,own", [
    ("its own", b"Message-ID: <backup.7@home.example>\n",
     "<backup.7@home.example>"),
    # An empty field is dropped from the mail; a folded one is unfolded.
    ("its own after an empty one, folded",
     b"Message-ID:\nMessage-ID:\n  <fold.8@home.example>\n",
     "<fold.8@home.example>"),
    ("none of its own", b"", None),
])
def test_the_listed_message_id_is_the_one_the_mail_carries(
        host, smtpd_factory, name, header, own):
    first = smtpd_factory("plain", reject_rcpt={mq.RECIPIENT},
                          reject_reply=LATER)
    mq.configure(host, first)
    mail = (b"From: root (Cron Daemon)\nTo: root\n"
            b"Subject: Cron <root@nas> /usr/local/bin/backup\n" + header +
            b"\nbackup done\n")
    result = mq.sendmail(host, "-FCronDaemon", "-i", "-B8BITMIME", "-oem",
                         "root", input=mail)
    assert (result.returncode, result.stderr) == (0, b""), name
    [queued] = mq.wait_until(
        lambda: [i for i in mq.queue_list(host)["items"]
                 if i["status"] == "retrying"], what="a retrying mail")
    listed = queued["message_id"]
    if own is not None:
        assert listed == own, name
    # The next attempt goes to a server that takes it.
    first.stop()
    second = smtpd_factory("plain", host=first.host, port=first.port)
    [received] = mq.wait_until(lambda: second.messages, timeout=30,
                               what="the mail delivered")
    message = email.message_from_bytes(received.data,
                                       policy=email.policy.strict)
    # The blanks around a msg-id are not part of it (RFC 5322 3.6.4); the
    # parser keeps those of a folded field.
    assert message["Message-ID"].strip() == listed, name
    assert len(message.get_all("Message-ID")) == 1, name
    [item] = mq.wait_until(lambda: all_sent(host, 1), what="recorded sent")
    assert item["message_id"] == listed, name


def test_two_mails_with_one_own_message_id_are_both_delivered(
        host, smtpd_factory):
    # The worker takes rows of one Message-ID as one message: each row is
    # still a mail of its own.
    server = smtpd_factory("plain")
    mq.configure(host, server)
    for body in (b"first run\n", b"second run\n"):
        mail = (b"Subject: nightly\nMessage-ID: <same.1@home.example>\n\n" +
                body)
        result = mq.sendmail(host, "-i", "root", input=mail)
        assert (result.returncode, result.stderr) == (0, b"")
    received = mq.wait_until(lambda: len(server.messages) >= 2 and
                             server.messages, what="two mails")
    bodies = sorted(r.message.get_payload() for r in received)
    assert [b.replace("\r\n", "\n") for b in bodies] == [
        "first run\n", "second run\n"]
    items = mq.wait_until(lambda: all_sent(host, 2), what="both sent")
    assert [i["message_id"] for i in items] == ["<same.1@home.example>"] * 2
