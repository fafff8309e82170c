"""The delivery health of Queue/list ("delivery": failing_since,
last_failure), behind the page's failure banner: it tells of the current
run of server failures, and ends with the cause."""
import socket
import time

from support import mailqueue as mq

MAIL = "NIVO.Core.Notification.Mail"
HEALTHY = {"failing_since": None, "last_failure": "", "failing": [],
           "repaired": None}
LATER = "451 4.7.1 <{address}>: greylisted, try again later"


def delivery(host):
    return mq.queue_list(host)["delivery"]


def queued_id(result):
    assert result.returncode == 0, result.stderr
    return int(result.stdout)


def failing(host, port, **keys):
    """A notification failing to connect to `port`, waiting an hour (unless
    `keys` say otherwise) for its next attempt."""
    keys.setdefault("notify_retry_first", 3600)
    keys.setdefault("notify_retry_max", 3600)
    mq.configure(host, port=port, **keys)
    queue_id = queued_id(mq.notify(host, "--subject", "UPS on battery",
                                   "--body", "x"))
    mq.wait_until(lambda: delivery(host)["failing_since"] is not None,
                  what="the failure banner")
    assert delivery(host)["last_failure"].startswith("connect failed")
    return queue_id


def send_test(host, port):
    status, answer = host.call(MAIL, "send_test", {
        "smtp_info": {"server": "127.0.0.1", "port": port, "ssl": False},
        "mail": [mq.RECIPIENT]})
    assert status == 200
    return answer


def test_removing_what_waits_after_the_failure_ends_it(host, refused_port):
    queue_id = failing(host, refused_port)
    assert mq.queue_list(host)["items"][0]["status"] == "retrying"
    status, answer = host.call(mq.QUEUE, "remove", {"id": queue_id})
    assert answer["success"], answer
    assert delivery(host) == HEALTHY


def test_a_notification_that_gives_up_waits_no_more_and_ends_it(
        host, refused_port):
    # Given up at the first attempt 4 s after it was queued.
    queue_id = failing(host, refused_port, notify_retry_first=1,
                       notify_retry_max=1, notify_give_up=4)
    mq.wait_until(lambda: mq.rows(host)[0]["status"] == "failed",
                  what="the notification given up")
    assert delivery(host) == HEALTHY
    assert mq.rows(host)[0]["id"] == queue_id


def test_fixing_the_port_ends_it_once_the_notification_is_sent(
        host, smtpd_factory, refused_port):
    queue_id = failing(host, refused_port)
    server = smtpd_factory("plain")
    mq.configure(host, server, notify_retry_first=3600,
                 notify_retry_max=3600)  # new settings: due at once
    mq.wait_until(lambda: mq.rows(host)[0]["status"] == "sent",
                  what="the notification sent to the new port")
    assert mq.rows(host)[0]["id"] == queue_id
    assert delivery(host) == HEALTHY


def test_a_test_mail_to_the_failing_server_ends_it(host, smtpd_factory):
    closed = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    closed.bind(("127.0.0.1", 0))
    port = closed.getsockname()[1]
    failing(host, port)
    # A test mail to another server says nothing about this one.
    other = smtpd_factory("plain")
    assert send_test(host, other.port)["success"] is True
    assert delivery(host)["failing_since"] is not None
    closed.close()
    smtpd_factory("plain", host="127.0.0.1", port=port)
    assert send_test(host, port)["success"] is True
    # The notification still waits for its own next attempt.
    assert mq.rows(host)[0]["status"] == "retrying"
    assert delivery(host) == HEALTHY


def test_a_greylisted_recipient_is_no_server_failure(host, smtpd_factory):
    server = smtpd_factory("plain", reject_rcpt={"busy@example.com"},
                           reject_reply=LATER)
    mq.configure(host, server, notify_retry_first=3600,
                 notify_retry_max=3600)
    greylisted = queued_id(mq.notify(host, "--subject", "greylisted",
                                     "--to", "busy@example.com", "--body",
                                     "x"))
    mq.wait_until(lambda: mq.rows(host)[0]["attempts"] == 1,
                  what="the greylisted attempt")
    assert "451" in mq.rows(host)[0]["last_reply"]
    assert delivery(host) == HEALTHY
    time.sleep(1.1)
    # The outage comes later: the run begins with it.
    server.stop()
    outage = int(time.time())
    queued_id(mq.notify(host, "--subject", "during the outage", "--body",
                        "x"))
    mq.wait_until(lambda: delivery(host)["failing_since"] is not None,
                  what="the failure banner")
    health = delivery(host)
    assert health["failing_since"] >= outage
    assert health["last_failure"].startswith("connect failed")
    assert mq.rows(host)[0]["id"] == greylisted
