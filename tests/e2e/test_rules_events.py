"""Events through the commands and the Queue API: nivo-notify's --event,
--severity and --field, LocalMail from nivo-sendmail, the items' members
and Queue/list's filters."""
import json

import pytest

from support import mailqueue as mq


def item_of(host, queue_id):
    return next(i for i in mq.queue_list(host)["items"] if i["id"] == queue_id)


@pytest.mark.parametrize("args,event,severity", [
    ([], "Custom", "notice"),
    (["--event", "DiskFailed"], "DiskFailed", "critical"),
    (["--event", "BackupFinished"], "BackupFinished", "info"),
    (["--event", "DiskFailed", "--severity", "warning"], "DiskFailed",
     "warning"),
    (["--event", "FanNoise"], "FanNoise", "notice"),
    (["--severity=error"], "Custom", "error"),
])
def test_nivo_notify_names_the_event_and_its_severity(host, args, event,
                                                      severity):
    mq.configure(host, enable=False)
    result = mq.notify(host, "--subject", "s", "--body", "b", *args)
    assert result.returncode == 0, result.stderr
    item = item_of(host, int(result.stdout))
    assert (item["event"], item["severity"]) == (event, severity)
    # By the rules: the default one, to the stored recipients.
    assert (item["rule"], item["group"], item["target"]) == (
        "default", "default", None)
    assert item["notification_id"] == item["id"]
    assert (item["hold"], item["repeats"]) == (None, 0)


@pytest.mark.parametrize("args,why", [
    (["--severity", "urgent"], "--severity must be"),
    (["--severity", "Critical"], "--severity must be"),
    (["--field", "disk"], "KEY=VALUE"),
    (["--field", "=2"], "KEY=VALUE"),
    (["--event", "Disk Failed"], "event name"),
])
def test_nivo_notify_refuses_bad_events_with_exit_2(host, args, why):
    mq.configure(host, enable=False)
    result = mq.notify(host, "--subject", "s", "--body", "b", *args)
    assert result.returncode == 2
    assert why in result.stderr.decode()
    assert result.stderr.count(b"\n") == 1
    assert mq.queue_list(host)["items"] == []


def test_fields_are_kept_with_the_notification(host):
    mq.configure(host, enable=False)
    result = mq.notify(host, "--subject", "Volume 1 full", "--body", "",
                       "--event", "VolumeFull", "--field", "percent=97",
                       "--field", "volume=vol 1=main")
    assert result.returncode == 0, result.stderr
    [row] = mq.rows(host)
    assert json.loads(row["fields"]) == {"percent": "97",
                                         "volume": "vol 1=main"}
    assert row["severity"] == "warning"


def test_explicit_recipients_go_outside_the_rules(host):
    mq.configure(host, enable=False)
    result = mq.notify(host, "--subject", "s", "--body", "b", "--to",
                       "admin@example.org", "--event", "BackupFailed")
    item = item_of(host, int(result.stdout))
    assert (item["rule"], item["group"], item["event"], item["severity"]) == (
        None, None, "BackupFailed", "error")
    assert item["to"] == ["admin@example.org"]


def test_sendmail_queues_local_mail_by_the_rules_unless_addressed(host):
    mq.configure(host, enable=False)
    message = b"Subject: cron output\n\nall fine\n"
    assert mq.sendmail(host, "root", input=message).returncode == 0
    assert mq.sendmail(host, "admin@example.org", input=message
                       ).returncode == 0
    addressed, local = mq.queue_list(host)["items"]
    for item in (addressed, local):
        assert (item["event"], item["severity"], item["name"]) == (
            "LocalMail", "notice", "sendmail")
    assert (local["rule"], local["group"]) == ("default", "default")
    assert (addressed["rule"], addressed["group"]) == (None, None)


def test_queue_list_filters_by_status_severity_and_event(host):
    mq.configure(host, enable=False)
    for event in ("DiskFailed", "BackupFinished", "LoginFailed",
                  "BackupFailed", "VolumeFull"):
        assert mq.notify(host, "--subject", "s", "--body", "b", "--event",
                         event).returncode == 0

    def events_of(params):
        status, answer = host.call(mq.QUEUE, "list", params)
        assert status == 200 and answer["success"], answer
        return [i["event"] for i in answer["data"]["items"]]

    assert events_of({"severity": "error"}) == ["BackupFailed", "DiskFailed"]
    assert events_of({"severity": "critical"}) == ["DiskFailed"]
    assert events_of({"severity": "warning", "event": "LoginFailed"}) == [
        "LoginFailed"]
    assert events_of({"status": "not_sent", "severity": "info"}) == [
        "VolumeFull", "BackupFailed", "LoginFailed", "BackupFinished",
        "DiskFailed"]
    assert events_of({"status": "sent"}) == []
    for params, word in (({"status": "lost"}, "status"),
                         ({"severity": "urgent"}, "severity"),
                         ({"event": 5}, "event")):
        status, answer = host.call(mq.QUEUE, "list", params)
        assert answer["success"] is False
        assert answer["error"]["code"] == 4600
        assert word in answer["error"]["data"]["reason"]


def test_delivery_names_each_failing_destination(host, refused_port):
    mq.configure(host, port=refused_port, notify_retry_first=60)
    stored = int(mq.notify(host, "--subject", "s", "--body", "b").stdout)
    addressed = int(mq.notify(host, "--subject", "s", "--body", "b", "--to",
                              "a@example.org", "--to", "b@example.org"
                              ).stdout)
    mq.wait_until(lambda: all(item_of(host, i)["status"] == "retrying"
                              for i in (stored, addressed)),
                  what="both retrying")
    delivery = mq.queue_list(host)["delivery"]
    assert delivery["failing_since"] is not None
    failing = {f["destination"]: f for f in delivery["failing"]}
    assert set(failing) == {"group default", "to a@example.org, b@example.org"}
    for one in failing.values():
        assert one["since"] >= delivery["failing_since"]
        assert "connection refused" in one["last_failure"]
