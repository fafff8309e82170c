"""Test mails of the mail settings in the queue: send_test sends at once and
records the mail as an item of kind "test" with its outcome; such an item is
removed but never retried, is pruned as any other, and counts toward no
limit. send_test takes an unsaved smtp_tls_mode. The real host, modules and
system library, with aiosmtpd on loopback."""
import sqlite3

import pytest

from support import mailqueue as mq

MAIL = "NIVO.Core.Notification.Mail"
TRANSPORT = "NIVO.Core.Notification.Mail.Transport"


def send_test(host, server, ssl=False, **params):
    request = {"smtp_info": {"server": "127.0.0.1", "port": server.port,
                             "ssl": ssl},
               "mail": [mq.RECIPIENT]}
    request.update(params)
    return host.call(MAIL, "send_test", request)


def tests_of(host):
    return [i for i in mq.queue_list(host)["items"] if i["kind"] == "test"]


def test_sent_and_failed_test_mails_are_listed_with_their_outcome(
        host, smtpd_factory):
    server = smtpd_factory("plain")
    mq.configure(host, server)
    notified = mq.notify(host, "--subject", "Disk 3 failed", "--body", "x")
    assert notified.returncode == 0, notified.stderr
    mq.wait_until(lambda: mq.rows(host)[0]["status"] == "sent",
                  what="the notification sent")

    assert send_test(host, server)[1]["success"]
    refusing = smtpd_factory("plain", reject_rcpt={mq.RECIPIENT})
    status, answer = send_test(host, refusing)
    assert not answer["success"] and "550" in answer["error"]["data"]["err_msg"]

    items = mq.queue_list(host)["items"]
    # Newest first: the failed test, the sent test, the notification.
    assert [(i["kind"], i["status"]) for i in items] == [
        ("test", "failed"), ("test", "sent"), ("notification", "sent")]
    failed, sent = items[0], items[1]
    for item in (failed, sent):
        assert item["to"] == [mq.RECIPIENT]
        assert item["subject"].startswith("Test message from ")
        assert item["attempts"] == 1 and item["next_attempt"] is None
        assert (item["rule"], item["group"]) == (None, None)
    assert sent["last_reply"].startswith("250")
    assert failed["last_reply"].startswith("recipient failed: 550")
    assert mq.attempts(host, failed["id"])[0]["stage"] == "recipient"
    # Only the working server's message arrived; it went out at once.
    assert len(server.messages) == 2

    # A test is sent anew, never retried; it can be removed.
    status, answer = host.call(mq.QUEUE, "retry", {"id": failed["id"]})
    assert answer["success"] is False and answer["error"]["code"] == 4600
    assert "test mail is not retried" in answer["error"]["data"]["reason"]
    assert mq.rows(host)[-1]["status"] == "failed"
    status, answer = host.call(mq.QUEUE, "remove", {"id": failed["id"]})
    assert answer["success"], answer
    assert [i["id"] for i in tests_of(host)] == [sent["id"]]


def test_a_list_right_after_the_answer_shows_the_test_mail(
        host, smtpd_factory):
    # The page's way: one keep-alive connection for the list it polls and
    # for the test mails, each list asked for the moment the answer came.
    server = smtpd_factory("plain")
    refusing = smtpd_factory("plain", reject_rcpt={mq.RECIPIENT})
    mq.configure(host, server)
    request = {"smtp_info": {"server": "127.0.0.1", "ssl": False},
               "mail": [mq.RECIPIENT]}
    with host.client() as page:
        def listed():
            status, answer = page.call(mq.QUEUE, "list", {"limit": 100})
            assert status == 200 and answer["success"], answer
            return [(i["kind"], i["status"], i["last_reply"][:3])
                    for i in answer["data"]["items"]]

        assert listed() == []
        expected = []
        for round_number in range(5):
            for to, word, reply in ((server, "sent", "250"),
                                    (refusing, "failed", "rec")):
                request["smtp_info"]["port"] = to.port
                status, answer = page.call(MAIL, "send_test", request)
                assert answer["success"] is (word == "sent"), answer
                expected.insert(0, ("test", word, reply))
                assert listed() == expected, round_number
        assert page.connections == 1
    assert len(server.messages) == 5


def test_test_mails_count_toward_no_limit(host, smtpd_factory):
    server = smtpd_factory("plain")
    mq.configure(host, server, notify_limit=1, notify_limit_window=3600)
    for _ in range(3):
        assert send_test(host, server)[1]["success"]
    notified = mq.notify(host, "--subject", "after the tests", "--body", "x")
    assert notified.returncode == 0, notified.stderr
    row = mq.wait_until(
        lambda: next((r for r in mq.rows(host) if r["kind"] == "notification"
                      and r["status"] in ("sent", "held")), None),
        what="the notification's outcome")
    assert row["status"] == "sent"
    assert len(server.messages) == 4


def test_old_test_mails_are_pruned_like_notifications(
        host_factory, smtpd_factory, tmp_path):
    root = tmp_path / "device"
    host = host_factory(root=root)
    server = smtpd_factory("plain")
    mq.configure(host, server)
    assert send_test(host, server)[1]["success"]
    assert send_test(host, server)[1]["success"]
    old, young = [i["id"] for i in reversed(tests_of(host))]
    assert host.call(TRANSPORT, "set", {"notify_keep": 60})[1]["success"]
    host.stop()
    db = sqlite3.connect(str(host.device_path(mq.QUEUE_DB)), timeout=30)
    with db:
        db.execute("UPDATE notifications SET queued_at = queued_at - 86400"
                   " WHERE id = ?", (old,))
    db.close()

    host = host_factory(root=root)
    mq.wait_until(lambda: [r["id"] for r in mq.rows(host)] == [young],
                  what="the old test mail removed")
    assert mq.attempts(host, old) == []


@pytest.fixture
def tls_host(host, tls):
    host.write_conf(mq.SMTP_CONF, "smtp_ca_file", tls.ca_file)
    host.write_conf(mq.SMTP_CONF, "smtp_connect_timeout", "3")
    host.write_conf(mq.SMTP_CONF, "smtp_timeout", "10")
    return host


def test_an_unsaved_tls_mode_is_used_for_the_test_and_not_stored(
        tls_host, smtpd_factory):
    host = tls_host
    server = smtpd_factory("starttls")
    host.write_conf(mq.SMTP_CONF, "smtp_tls_mode", "implicit")
    # The stored mode talks TLS first to a server that greets in clear.
    assert not send_test(host, server, ssl=True)[1]["success"]
    status, answer = send_test(host, server, ssl=True,
                               smtp_tls_mode="starttls")
    assert (status, answer["success"]) == (200, True), answer
    [received] = server.messages
    assert received.tls
    stored = host.call(TRANSPORT, "get")[1]["data"]
    assert stored["smtp_tls_mode"] == "implicit"
    assert [i["status"] for i in tests_of(host)] == ["sent", "failed"]


@pytest.mark.parametrize("mode,reason", [
    ("tls", 'not "", "starttls" or "implicit"'),
    ("STARTTLS", 'not "", "starttls" or "implicit"'),
    (1, "not a string"),
    (None, "not a string"),
])
def test_a_tls_mode_transport_set_refuses_is_refused_before_sending(
        host, smtpd_factory, mode, reason):
    server = smtpd_factory("plain")
    mq.configure(host, server)
    status, answer = send_test(host, server, smtp_tls_mode=mode)
    assert answer["success"] is False
    assert answer["error"] == {"code": 4600, "data": {
        "param": "smtp_tls_mode", "reason": reason}}
    assert server.messages == []
    # The same values Transport/set refuses, with the same reason.
    status, answer = host.call(TRANSPORT, "set", {"smtp_tls_mode": mode})
    assert answer["error"]["data"]["reason"] == reason
