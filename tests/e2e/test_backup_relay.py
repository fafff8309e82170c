"""The backup SMTP relay: when the main relay cannot take a notification
for a transient reason (no connection, a 4xx reply), the same attempt hands
it to the backup, and the log line and last reply name the relay that took
it; a 5xx refusal by the main relay stands."""
import re

import pytest

from support import mailqueue as mq

TRANSPORT = "NIVO.Core.Notification.Mail.Transport"


def with_backup(host, backup):
    status, answer = host.call(TRANSPORT, "set", {
        "smtp_backup_server": backup.host, "smtp_backup_port": backup.port})
    assert (status, answer["success"]) == (200, True), answer


def queued(host, subject):
    result = mq.notify(host, "--subject", subject, "--body", "body text")
    assert result.returncode == 0, result.stderr
    return int(result.stdout)


def item(host, queue_id):
    return next(i for i in mq.queue_list(host)["items"] if i["id"] == queue_id)


@pytest.mark.parametrize("main_fails,main_said", [
    ("down", "connect failed"), ("451", "451 4.3.0 try again later")])
def test_the_backup_takes_what_the_main_relay_cannot_take_now(
        host, smtpd_factory, refused_port, main_fails, main_said):
    backup = smtpd_factory("plain")
    if main_fails == "down":
        mq.configure(host, port=refused_port)
    else:
        main = smtpd_factory("plain", reject_rcpt={mq.RECIPIENT},
                             reject_reply="451 4.3.0 try again later")
        mq.configure(host, main)
    with_backup(host, backup)
    queue_id = queued(host, "UPS on battery")
    mq.wait_until(lambda: item(host, queue_id)["status"] == "sent",
                  what="the mail sent by the backup")
    [message] = backup.messages
    assert message.message["Subject"].endswith("UPS on battery")
    relay = "smtp:127.0.0.1:%d" % backup.port
    reply = item(host, queue_id)["last_reply"]
    assert reply.startswith("sent by the backup relay " + relay), reply
    # What the main relay said stays on record.
    assert "after: " in reply and main_said in reply, reply
    line = next(l for l in host.log_lines()
                if "mail queue: id=%d " % queue_id in l)
    assert re.search(r" relay=%s .* status=sent \(250 " % re.escape(relay),
                     line), line


def test_a_permanent_refusal_by_the_main_relay_is_not_retried_on_the_backup(
        host, smtpd_factory):
    main = smtpd_factory("plain", reject_rcpt={mq.RECIPIENT})
    backup = smtpd_factory("plain")
    mq.configure(host, main)
    with_backup(host, backup)
    queue_id = queued(host, "Quota")
    mq.wait_until(lambda: item(host, queue_id)["status"] == "failed",
                  what="the refusal recorded")
    assert "550" in item(host, queue_id)["last_reply"]
    assert backup.messages == [] and backup.ehlo_count == 0


def test_without_a_backup_a_relay_that_is_down_is_retried_later(
        host, refused_port):
    mq.configure(host, port=refused_port)
    queue_id = queued(host, "no backup")
    mq.wait_until(lambda: item(host, queue_id)["attempts"] >= 1,
                  what="the first attempt")
    got = item(host, queue_id)
    assert got["status"] == "retrying", got
    assert "backup" not in got["last_reply"]
