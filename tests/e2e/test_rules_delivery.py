"""Delivery by stored rules through the real host and a real SMTP server:
a rule's digest, its own limit, repeat suppression, quiet hours that end a
few seconds later, the mute and its end (or its drop), a notification no
rule matches, and rules that cannot be read. Each case stores its rules through Groups/set and
Rules/set and queues with nivo-notify."""
import calendar
import os
import time

import pytest

from support import mailqueue as mq

GROUPS = "NIVO.Core.Notification.Groups"
RULES = "NIVO.Core.Notification.Rules"
ONCALL = "oncall@example.org"
FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"


def ok(host, api, method, params=None):
    status, answer = host.call(api, method, params)
    assert status == 200 and answer["success"], answer
    return answer["data"]


def rules(host, *rules):
    """The group "oncall" and `rules`, with the default rule switched off so
    that only they decide."""
    ok(host, GROUPS, "set", {"group": {"name": "oncall",
                                       "addresses": [ONCALL]}})
    ok(host, RULES, "set", {"rule": {"name": "default", "enabled": False,
                                     "min_severity": "info",
                                     "groups": ["default"]}})
    for rule in rules:
        ok(host, RULES, "set", {"rule": dict({"groups": ["oncall"],
                                              "min_severity": "info"},
                                             **rule)})


def notify(host, event, subject, *args, env=None):
    result = mq.notify(host, "--event", event, "--subject", subject,
                       "--body", subject + " in detail", *args, env=env)
    assert result.returncode == 0, result.stderr
    return int(result.stdout)


def item_of(host, queue_id):
    return next(i for i in mq.queue_list(host, 1000)["items"]
                if i["id"] == queue_id)


def subjects(server):
    return [str(m.message["Subject"]) for m in list(server.messages)]


def test_a_rules_digest_sends_what_it_collected_as_one_mail(
        host, smtpd_factory):
    server = smtpd_factory("plain")
    mq.configure(host, server)
    rules(host, {"name": "temps", "events": ["DiskTemperature"],
                 "digest_every": 10})
    # All three in one period of the digest.
    if time.time() % 10 > 7:
        time.sleep(10 - time.time() % 10)
    ids = [notify(host, "DiskTemperature", "Disk %d hot" % i)
           for i in range(3)]
    for queue_id in ids:
        item = item_of(host, queue_id)
        assert (item["status"], item["hold"], item["rule"], item["group"]) == (
            "held", "digest", "temps", "oncall")
    mq.wait_until(lambda: server.messages, timeout=15, what="the digest")
    time.sleep(1)
    [digest] = server.messages
    assert digest.rcpt_tos == [ONCALL]
    assert "3 notifications collected by the rule \"temps\"" in str(
        digest.message["Subject"])
    text = digest.message.get_content()
    assert all("Disk %d hot in detail" % i in text for i in range(3))
    mq.wait_until(lambda: all(item_of(host, i)["status"] == "sent"
                              for i in ids), what="all recorded sent")


def test_a_rules_own_limit_holds_its_mails_and_no_other_rules(
        host, smtpd_factory):
    server = smtpd_factory("plain")
    mq.configure(host, server, notify_limit=100)
    rules(host, {"name": "backups", "events": ["BackupFinished"], "limit": 1,
                 "limit_window": 3600},
          {"name": "disks", "events": ["DiskTemperature"]})
    first = notify(host, "BackupFinished", "Backup 1")
    mq.wait_until(lambda: "[nas-01] Backup 1" in subjects(server),
                  what="the first backup mail")
    second = notify(host, "BackupFinished", "Backup 2")
    notify(host, "DiskTemperature", "Disk hot")
    mq.wait_until(lambda: "[nas-01] Disk hot" in subjects(server),
                  what="the other rule's mail")
    mq.wait_until(lambda: item_of(host, second)["status"] == "held",
                  what="the second backup held")
    item = item_of(host, second)
    assert item["hold"] == "limit"
    assert "more than 1 mails in 3600 seconds" in item["last_reply"]
    assert "[nas-01] Backup 2" not in subjects(server)


def test_a_repeat_is_suppressed_and_counted_on_the_first(host, smtpd_factory):
    server = smtpd_factory("plain")
    mq.configure(host, server)
    rules(host, {"name": "ups", "events": ["UpsOnBattery"],
                 "repeat_after": 600})
    first = notify(host, "UpsOnBattery", "On battery", "--field", "ups=1")
    repeat = notify(host, "UpsOnBattery", "On battery", "--field", "ups=1")
    other = notify(host, "UpsOnBattery", "On battery", "--field", "ups=2")
    mq.wait_until(lambda: len(server.messages) == 2, what="two mails")
    assert item_of(host, first)["repeats"] == 1
    assert item_of(host, repeat)["status"] == "suppressed"
    assert item_of(host, other)["status"] in ("sending", "sent")
    time.sleep(1)
    assert len(server.messages) == 2


def test_a_mute_holds_until_it_is_ended_and_never_the_critical(
        host, smtpd_factory):
    server = smtpd_factory("plain")
    mq.configure(host, server)
    rules(host, {"name": "all"})
    ok(host, RULES, "mute", {"until": int(time.time()) + 3600, "drop": False})
    held = notify(host, "LoginFailed", "Login failed")
    item = item_of(host, held)
    assert (item["status"], item["hold"]) == ("held", "mute")
    notify(host, "DiskFailed", "Disk failed")
    mq.wait_until(lambda: "[nas-01] Disk failed" in subjects(server),
                  what="the critical one at once")
    time.sleep(1)
    assert "[nas-01] Login failed" not in subjects(server)
    ok(host, RULES, "unmute")
    mq.wait_until(lambda: "[nas-01] Login failed" in subjects(server),
                  timeout=5, what="what the mute held, once it ended")


def test_a_mute_that_drops_records_and_never_sends(host, smtpd_factory):
    server = smtpd_factory("plain")
    mq.configure(host, server)
    rules(host, {"name": "all"})
    ok(host, RULES, "mute", {"until": int(time.time()) + 3600, "drop": True})
    dropped = notify(host, "LoginFailed", "Login failed")
    assert item_of(host, dropped)["status"] == "dropped"
    ok(host, RULES, "unmute")
    time.sleep(1.5)
    assert server.messages == []


def test_a_notification_no_rule_matches_is_recorded_unmatched(
        host, smtpd_factory):
    server = smtpd_factory("plain")
    mq.configure(host, server)
    rules(host, {"name": "disks", "events": ["DiskFailed"]})
    queue_id = notify(host, "BackupFinished", "Backup done")
    item = item_of(host, queue_id)
    assert (item["status"], item["rule"], item["group"]) == (
        "unmatched", None, None)
    filtered = ok(host, mq.QUEUE, "list", {"status": "unmatched"})["items"]
    assert [i["id"] for i in filtered] == [queue_id]
    time.sleep(1)
    assert server.messages == []


def test_quiet_hours_hold_until_they_end_a_few_seconds_later(
        host_factory, tmp_path, smtpd_factory):
    if not os.path.exists(FAKETIME_LIB):
        pytest.skip("faketime is not installed")
    # Every process of the device reads a clock 6 seconds before the next
    # full minute (UTC), so that the quiet hours end within seconds. The
    # monotonic clock stays real: the worker's timed waits run on it.
    real = time.time()
    boundary = (int(real) // 60 + 2) * 60
    offset = int(boundary - 6 - real)
    env = {"LD_PRELOAD": " ".join(p for p in (
               FAKETIME_LIB, os.environ.get("LD_PRELOAD", "")) if p),
           "FAKETIME": "+%ds" % offset,
           "FAKETIME_DONT_FAKE_MONOTONIC": "1",
           "ASAN_OPTIONS": ":".join(p for p in (
               os.environ.get("ASAN_OPTIONS", ""),
               "verify_asan_link_order=0") if p)}
    root = tmp_path / "quiet"
    (root / "etc").mkdir(parents=True)
    (root / "etc" / "timezone").write_text("UTC\n")
    host = host_factory(root=root, env=env)
    server = smtpd_factory("plain")
    mq.configure(host, server)
    start = time.gmtime(boundary - 120)
    end = time.gmtime(boundary)
    rules(host, {"name": "night", "calendar": {
        "mode": "during", "days": [], "action": "hold",
        "from": "%02d:%02d" % (start.tm_hour, start.tm_min),
        "to": "%02d:%02d" % (end.tm_hour, end.tm_min)}})
    queue_id = notify(host, "LoginFailed", "Login failed", env=env)
    item = item_of(host, queue_id)
    assert (item["status"], item["hold"]) == ("held", "quiet")
    assert item["next_attempt"] == boundary
    time.sleep(2)
    assert server.messages == []
    mq.wait_until(lambda: server.messages, timeout=15,
                  what="the mail once the quiet hours ended")
    assert subjects(server) == ["[nas-01] Login failed"]


def test_rules_that_cannot_be_read_lose_no_notification(host, smtpd_factory):
    server = smtpd_factory("plain")
    mq.configure(host, server)
    path = host.device_path("/etc/nivo/notify_rules.json")
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("{not json")
    path.chmod(0o600)
    queue_id = notify(host, "DiskFailed", "Disk 2 failed")
    item = item_of(host, queue_id)
    assert (item["rule"], item["group"]) == ("default", "default")
    mq.wait_until(lambda: subjects(server) == ["[nas-01] Disk 2 failed"],
                  what="the mail to the stored recipients")
    assert server.messages[0].rcpt_tos == [mq.RECIPIENT]
