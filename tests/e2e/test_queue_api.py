"""The Queue API of the delivery module through the real host: list, retry
and remove, and their refusals."""
import socket
import subprocess

import pytest

from support import host as host_support
from support import mailqueue as mq

QUEUE = mq.QUEUE


def call(host, method, params=None):
    status, answer = host.call(QUEUE, method, params or {})
    assert status == 200, answer
    return answer


def test_a_fresh_device_lists_no_deliveries(host):
    host.wait_for_log("NIVO.Core.Notification.Mail.Delivery.so")
    answer = call(host, "list", {"limit": 10})
    assert answer["success"] is True
    assert answer["data"]["items"] == []
    assert answer["data"]["delivery"] == {"failing_since": None,
                                          "last_failure": "",
                                          "failing": [],
                                          "repaired": None}


def test_list_retry_and_remove(host):
    # Nothing listens on the server's port: every attempt fails at once.
    closed = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    closed.bind(("127.0.0.1", 0))
    mq.configure(host, port=closed.getsockname()[1],
                 notify_retry_first=3600, notify_retry_max=3600)
    ids = []
    for subject in ("first", "second", "third"):
        result = mq.notify(host, "--subject", subject, "--to",
                           "a@example.com", "--body", "x")
        assert result.returncode == 0, result.stderr
        ids.append(int(result.stdout))
    mq.wait_until(lambda: all(i["status"] == "retrying" for i in
                              call(host, "list")["data"]["items"]),
                  what="three retrying rows")

    data = call(host, "list", {"limit": 2})["data"]
    assert [i["id"] for i in data["items"]] == [ids[2], ids[1]]
    item = data["items"][0]
    assert set(item) >= {"id", "subject", "to", "status", "attempts",
                         "queued_at", "next_attempt", "last_reply"}
    assert (item["subject"], item["to"], item["attempts"]) == (
        "third", ["a@example.com"], 1)
    assert item["next_attempt"] >= item["queued_at"] + 3600
    assert item["last_reply"].startswith("connect failed: ")
    assert data["delivery"]["failing_since"] is not None

    # retry one: it is due now and tried again at once.
    assert call(host, "retry", {"id": ids[0]})["data"] == {"retried": 1}
    mq.wait_until(lambda: mq.rows(host)[0]["attempts"] == 2,
                  what="a second attempt")
    # retry all that wait.
    assert call(host, "retry")["data"]["retried"] == 3
    mq.wait_until(lambda: all(r["attempts"] >= 2 for r in mq.rows(host)),
                  what="every row tried again")

    assert call(host, "remove", {"id": ids[1]})["data"] == {"removed": ids[1]}
    assert [i["id"] for i in call(host, "list")["data"]["items"]] == [
        ids[2], ids[0]]
    assert mq.attempts(host, ids[1]) == []


@pytest.mark.parametrize("method,params,reason", [
    ("list", {"limit": 0}, "limit"),
    ("list", {"limit": 1001}, "limit"),
    ("list", {"limit": "ten"}, "limit"),
    ("retry", {"id": "1"}, "id"),
    ("retry", {"id": 999}, "no notification"),
    ("remove", {}, "id"),
    ("remove", {"id": True}, "id"),
    ("remove", {"id": 999}, "no notification"),
    # Integers past the signed 64-bit range, and such fractions.
    ("list", {"limit": 2**64 - 1}, "limit"),
    ("retry", {"id": 2**64 - 1}, "id"),
    ("remove", {"id": 2**63}, "id"),
    ("remove", {"id": 1e19}, "id"),
])
def test_bad_parameters_are_refused_with_a_reason(host, method, params,
                                                  reason):
    answer = call(host, method, params)
    assert answer["success"] is False
    assert answer["error"]["code"] == 4600
    assert reason in answer["error"]["data"]["reason"]


@pytest.mark.parametrize("method,name,text", [
    ("list", "limit", "1e1"), ("list", "limit", "10.0"),
    ("retry", "id", "1e0"), ("remove", "id", "1.0"),
])
def test_integers_written_as_decimals_are_refused(host, smtpd_factory,
                                                  method, name, text):
    # The row exists, so only the way its id is written is wrong.
    mq.configure(host, enable=False)
    assert int(mq.notify(host, "--subject", "s", "--body", "b").stdout) == 1
    status, answer = host.call(QUEUE, method,
                               {name: host_support.JsonText(text)}, form=True)
    assert status == 200 and answer["success"] is False, answer
    assert answer["error"]["code"] == 4600
    refusal = answer["error"]["data"]["reason"]
    assert refusal.startswith(name + " must be")
    # The same number written as an integer gets past that check.
    status, answer = host.call(QUEUE, method, {name: int(float(text))},
                               form=True)
    assert answer.get("error", {}).get("data", {}).get("reason") != refusal


def test_a_sent_notification_cannot_be_retried(host, smtpd_factory):
    server = smtpd_factory("plain")
    mq.configure(host, server)
    queue_id = int(mq.notify(host, "--subject", "s", "--body", "b").stdout)
    mq.wait_until(lambda: mq.rows(host)[0]["status"] == "sent",
                  what="the mail sent")
    answer = call(host, "retry", {"id": queue_id})
    assert answer["error"]["code"] == 4600
    assert "is sent" in answer["error"]["data"]["reason"]
    assert len(server.messages) == 1


def test_a_notification_under_way_is_not_removed(host, smtpd_factory):
    # The server never answers the end of the data: the attempt stays under
    # way until the time limit.
    server = smtpd_factory("plain", stall_data=True)
    mq.configure(host, server, smtp_timeout=4, smtp_data_timeout=10)
    queue_id = int(mq.notify(host, "--subject", "s", "--body", "b").stdout)
    mq.wait_until(lambda: mq.rows(host)[0]["status"] == "sending",
                  what="the attempt under way")
    answer = call(host, "remove", {"id": queue_id})
    assert answer["error"]["code"] == 4600
    assert "being sent" in answer["error"]["data"]["reason"]
    mq.wait_until(lambda: mq.rows(host)[0]["status"] == "retrying",
                  timeout=20, what="the attempt ended")
    # Its history is whole, and now it can go.
    assert len(mq.attempts(host, queue_id)) == mq.rows(host)[0]["attempts"]
    assert call(host, "remove", {"id": queue_id})["success"]
    assert mq.rows(host) == [] and mq.attempts(host, queue_id) == []


def test_the_host_prints_the_queue(host):
    mq.configure(host, enable=False)
    # A control character (here a terminal escape) never gets queued.
    assert mq.notify(host, "--subject", "Fan \x1b[31mred",
                     "--body", "x").returncode == 2
    result = mq.notify(host, "--subject", "Fan failure", "--body", "x")
    queue_id = int(result.stdout)
    printed = subprocess.run(
        [str(host_support.host_binary()), "queue", "--root", str(host.root),
         "--limit", "5"], capture_output=True, text=True, timeout=30)
    assert printed.returncode == 0, printed.stderr
    first, reply = printed.stdout.splitlines()[:2]
    assert first.startswith("%d  not_sent  0  " % queue_id)
    assert first.endswith("(stored recipients)  Fan failure")
    assert "switched off" in reply
