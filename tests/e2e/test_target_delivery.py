"""Queued delivery to channel targets through the real host: the rules send
notifications to targets at the local HTTPS recording server of the tests'
CA; each answer class (2xx, 429 with Retry-After, 5xx, 401, 404) leaves the
item where the queue's failure classes say; a slow target holds up neither
a fast one nor the mail; kill -9 while items fan out to targets loses
none and leaves no log line of an outcome the queue does not hold; a rule's
fallback target is taken once for an
error notification and never for an info one; each target's health shows
in Targets/list, delivery.failing and /metrics; and no secret is in the
clear anywhere."""
import calendar
import hashlib
import hmac
import json
import random
import re
import signal
import time

from support import mailqueue as mq
from support import state

TARGETS = "NIVO.Core.Notification.Targets"
RULES = "NIVO.Core.Notification.Rules"
GROUPS = "NIVO.Core.Notification.Groups"

SECRETS = {
    "hook": "HookSigningKey31",
    "ntfy": "tk_NtfyQueueTok32",
    "bot": "88:TgQueueSecret33",
    "pager": "tk_PagerToken34",
    "slack": "/s/DeadSlackSecret35",
}


def ok(host, api, method, params=None):
    status, answer = host.call(api, method, params)
    assert status == 200 and answer["success"], answer
    return answer["data"]


def queue_keys(host, **keys):
    for key, value in keys.items():
        host.write_conf(mq.SMTP_CONF, key, value)


def ntfy(server, name, path, token=SECRETS["ntfy"]):
    return {"name": name, "kind": "ntfy", "settings": {
        "url": server.url + path, "topic": name, "token": token,
        "ca_file": server.ca_file}}


def store(host, *targets, rule=None):
    """The targets and one rule "pages" (every severity) to them, the
    default rule switched off so that only it decides."""
    for target in targets:
        ok(host, TARGETS, "set", {"target": target})
    ok(host, RULES, "set", {"rule": {"name": "default", "enabled": False,
                                     "groups": ["default"]}})
    ok(host, RULES, "set", {"rule": dict(
        {"name": "pages", "min_severity": "info",
         "targets": [t["name"] for t in targets]}, **(rule or {}))})


def notify(host, severity, title, event="Custom"):
    result = mq.notify(host, "--event", event, "--severity", severity,
                       "--subject", title, "--body", title + " in detail",
                       "--field", "disk=sda")
    assert result.returncode == 0, result.stderr
    return int(result.stdout)


def items(host, **match):
    return [i for i in mq.queue_list(host, 1000)["items"]
            if all(i[k] == v for k, v in match.items())]


def settled(host, count, **match):
    """The `count` items that match, once none of them waits any more."""
    def done():
        found = items(host, **match)
        return found if len(found) == count and all(
            i["status"] in ("sent", "failed") for i in found) else None
    return mq.wait_until(done, what="%d settled items %r" % (count, match))


def health(host, name):
    listed = ok(host, TARGETS, "list")["targets"]
    return next(t["health"] for t in listed if t["name"] == name)


def test_queued_notifications_reach_each_kinds_server(host, channel_server):
    server = channel_server
    server.answer("/hook", 200, b"accepted", {"Content-Type": "text/plain"})
    server.answer("/ntfy", 200, b'{"id":"Q1","event":"message"}',
                  {"Content-Type": "application/json"})
    server.answer("/tg/", 200, b'{"ok":true}',
                  {"Content-Type": "application/json"})
    store(host,
          {"name": "hook", "kind": "webhook", "settings": {
              "url": server.url + "/hook", "secret": SECRETS["hook"],
              "ca_file": server.ca_file}},
          ntfy(server, "phone", "/ntfy"),
          {"name": "chat", "kind": "telegram", "settings": {
              "api_url": server.url + "/tg", "bot_token": SECRETS["bot"],
              "chat_id": "-1002", "ca_file": server.ca_file}})
    critical = notify(host, "critical", "Disk sda failed", "DiskFailed")
    info = notify(host, "info", "Backup finished", "BackupFinished")
    done = settled(host, 6)
    assert {i["status"] for i in done} == {"sent"}
    assert {(i["notification_id"], i["target"]) for i in done} == {
        (n, t) for n in (critical, info) for t in ("hook", "phone", "chat")}
    for item in done:
        assert item["attempts"] == 1 and item["group"] is None
        assert item["to"] == [] and item["fallback_reason"] is None
    by_target = {i["target"]: i["last_reply"] for i in done}
    assert by_target == {"hook": "200 accepted",
                         "phone": '200 {"id":"Q1","event":"message"}',
                         "chat": '200 {"ok":true}'}

    requests = server.take()
    assert len(requests) == 6
    hooks = [json.loads(r.body) for r in requests if r.path == "/hook"]
    for r in requests:
        if r.path == "/hook":
            assert r.headers["x-nivo-signature"] == "sha256=" + hmac.new(
                SECRETS["hook"].encode(), r.body, hashlib.sha256).hexdigest()
    assert {(b["event"], b["severity"], b["title"], b["id"]) for b in hooks} \
        == {("DiskFailed", "critical", "Disk sda failed", str(critical)),
            ("BackupFinished", "info", "Backup finished", str(info))}
    assert all(b["fields"] == {"disk": "sda"} and
               b["message"].endswith(" in detail") for b in hooks)
    phones = [(r, json.loads(r.body)) for r in requests if r.path == "/ntfy"]
    assert {b["priority"] for _, b in phones} == {5, 2}
    assert all(r.headers["authorization"] == "Bearer " + SECRETS["ntfy"]
               for r, _ in phones)
    chats = [json.loads(r.body) for r in requests
             if r.path == "/tg/bot%s/sendMessage" % SECRETS["bot"]]
    assert sorted(c["disable_notification"] for c in chats) == [False, True]

    for name, reply in by_target.items():
        h = health(host, name)
        assert h["last_success"] and h["failing_since"] is None
        assert h["last_reply"] == reply
    lines = [line for line in host.log_lines() if "relay=target:" in line]
    assert any("to=<hook> relay=target:hook" in line and "status=sent (200 "
               "accepted)" in line for line in lines), lines
    assert len(lines) == 6
    state.assert_no_clear_secret(host, SECRETS.values())


def test_each_answer_class_leaves_the_item_where_it_belongs(
        host, channel_server):
    server = channel_server
    # A retry waits for its cause, not for the backoff of 5 minutes.
    queue_keys(host, notify_retry_first=300, notify_retry_max=3600)
    server.answer("/busy", 429, b"slow down", {"Retry-After": "2"})
    server.answer("/down", 500, b"oops")
    server.answer("/auth", 401, b"bad token")
    server.answer("/gone", 404, b"no such topic")
    # A chat webhook whose address is its secret, at a port nothing
    # listens on: no answer at all.
    dead = {"name": "dead", "kind": "slack", "settings": {
        "url": "https://127.0.0.1:1" + SECRETS["slack"],
        "ca_file": server.ca_file}}
    store(host, dead, *(ntfy(server, n, "/" + n)
                        for n in ("busy", "down", "auth", "gone")))
    nid = notify(host, "warning", "Volume tank is 97 % full", "VolumeFull")

    def after_first(name):
        return mq.wait_until(
            lambda: [i for i in items(host, target=name)
                     if i["attempts"] == 1 and i["status"] != "sending"],
            what="the first attempt to " + name)[0]

    busy = after_first("busy")
    assert busy["status"] == "retrying"
    assert busy["last_reply"] == "429 slow down"
    tried = mq.attempts(host, busy["id"])[0]["time"]
    assert busy["next_attempt"] == tried + 2
    down = after_first("down")
    assert (down["status"], down["last_reply"]) == ("retrying", "500 oops")
    assert down["next_attempt"] == mq.attempts(host, down["id"])[0]["time"] \
        + 300
    auth = after_first("auth")
    assert (auth["status"], auth["next_attempt"]) == ("queued", None)
    assert auth["last_reply"] == "401 bad token"
    gone = after_first("gone")
    assert (gone["status"], gone["next_attempt"]) == ("failed", None)
    assert gone["last_reply"] == "404 no such topic"
    dead = after_first("dead")
    assert dead["status"] == "retrying"
    assert dead["last_reply"].startswith(
        "connect failed: https://127.0.0.1:1/…: "), dead

    # The Retry-After passes: tried again, and taken, no sooner.
    server.answer("/busy", 200, b"ok")
    busy = mq.wait_until(lambda: items(host, target="busy", status="sent"),
                         what="the retry after Retry-After")[0]
    assert busy["attempts"] == 2
    second = [r for r in server.requests if r.path == "/busy"][1]
    assert second.at >= tried + 2

    # The service mends its token: a Targets/set of that target releases
    # what waited for it; the 500 waits for its backoff, the 404 is final.
    server.answer("/auth", 200, b"ok")
    time.sleep(1)
    assert items(host, target="auth")[0]["attempts"] == 1
    ok(host, TARGETS, "set", {"target": ntfy(server, "auth", "/auth", "")})
    auth = mq.wait_until(lambda: items(host, target="auth", status="sent"),
                         what="the released item")[0]
    assert auth["attempts"] == 2
    paths = [r.path for r in server.take()]
    assert paths.count("/down") == 1 and paths.count("/gone") == 1
    assert {i["notification_id"] for i in items(host)} == {nid}

    # The same arithmetic for a 500 once the backoff is short: retried, sent.
    queue_keys(host, notify_retry_first=1)
    server.answer("/down", 200, b"ok")
    ok(host, mq.QUEUE, "retry", {"id": down["id"]})
    mq.wait_until(lambda: items(host, target="down", status="sent"),
                  what="the retried 500")
    lines = [line for line in host.log_lines() if "relay=target:dead" in line]
    assert lines and "connect failed: https://127.0.0.1:1/…" in lines[0]
    state.assert_no_clear_secret(host, [SECRETS["ntfy"], SECRETS["slack"]])


def test_a_slow_target_holds_up_neither_a_fast_one_nor_the_mail(
        host, channel_server, smtpd_factory):
    server = channel_server
    smtp = smtpd_factory("plain")
    mq.configure(host, smtp)
    # Its time limit is well past what the others need, even on a busy
    # machine, and well short of the server's silence.
    queue_keys(host, notify_http_connect_timeout=1, notify_http_timeout=10)
    server.answer("/slow", 200, b"late", delay=30)
    ok(host, GROUPS, "set", {"group": {"name": "oncall",
                                       "addresses": ["oncall@example.org"]}})
    store(host, ntfy(server, "slow", "/slow"), ntfy(server, "fast", "/fast"),
          rule={"groups": ["oncall"]})
    ids = [notify(host, "error", "Backup %d failed" % n, "BackupFailed")
           for n in range(3)]
    fast = settled(host, 3, target="fast")
    assert {i["notification_id"] for i in fast} == set(ids)
    mq.wait_until(lambda: len(smtp.messages) == 3, what="the three mails")
    # All of it while the slow target's first answer is still to come.
    slow = items(host, target="slow")
    assert [i["attempts"] for i in slow] == [0, 0, 0], slow
    gave_up = mq.wait_until(
        lambda: [i for i in items(host, target="slow") if i["attempts"]],
        timeout=40, what="the slow target's time limit")[0]
    assert gave_up["status"] == "retrying"
    assert "connect failed" in gave_up["last_reply"], gave_up


def test_the_fallback_is_taken_once_for_an_error_never_for_an_info(
        host, channel_server):
    server = channel_server
    queue_keys(host, notify_retry_first=300)
    server.answer("/primary", 500, b"down for maintenance")
    server.answer("/second", 503, b"unavailable")
    pager = ntfy(server, "pager", "/pager", SECRETS["pager"])
    ok(host, TARGETS, "set", {"target": pager})
    store(host, ntfy(server, "primary", "/primary"),
          ntfy(server, "second", "/second"), rule={"fallback": "pager"})
    error = notify(host, "error", "Backup failed", "BackupFailed")
    info = notify(host, "info", "Update available", "UpdateAvailable")
    taken = mq.wait_until(lambda: items(host, target="pager", status="sent"),
                          what="the fallback")
    settled_attempts = mq.wait_until(
        lambda: all(i["attempts"] == 1 for i in items(host)
                    if i["target"] != "pager") and items(host),
        what="every first attempt")
    assert settled_attempts
    time.sleep(1)  # a second fallback would be due at once
    taken = items(host, target="pager")
    assert len(taken) == 1, taken
    assert taken[0]["notification_id"] == error
    assert taken[0]["severity"] == "error"
    assert taken[0]["fallback_reason"].startswith(
        ("fallback for target primary: 500 down for maintenance",
         "fallback for target second: 503 unavailable")), taken[0]
    assert [r.path for r in server.requests].count("/pager") == 1
    assert all(i["fallback_reason"] is None
               for i in items(host, notification_id=info))

    # A destination that waits past fallback_after unsent: the rule's quiet
    # hours (in the device's zone, UTC here) hold an error notification;
    # the fallback goes at once.
    zone = host.device_path("/etc/timezone")
    zone.parent.mkdir(parents=True, exist_ok=True)
    zone.write_text("UTC\n")
    now = time.gmtime()
    start = time.strftime("%H:%M", time.gmtime(calendar.timegm(now) - 3600))
    end = time.strftime("%H:%M", time.gmtime(calendar.timegm(now) + 3600))
    server.answer("/primary", 200, b"ok")
    ok(host, RULES, "set", {"rule": {
        "name": "pages", "min_severity": "info", "targets": ["primary"],
        "fallback": "pager", "fallback_after": 1,
        "calendar": {"mode": "during", "from": start, "to": end,
                     "action": "hold"}}})
    held = notify(host, "error", "Service nfs failed", "ServiceFailed")
    late = mq.wait_until(lambda: items(host, target="pager",
                                       notification_id=held, status="sent"),
                         what="the fallback of a held notification")[0]
    assert late["fallback_reason"] == (
        "fallback for target primary: not sent 1 seconds after it was queued")
    assert items(host, target="primary", notification_id=held)[0][
        "status"] == "held"
    state.assert_no_clear_secret(host, SECRETS.values())


def test_health_shows_in_the_list_the_banner_and_the_metrics(
        host, channel_server):
    server = channel_server
    queue_keys(host, notify_retry_first=300)
    server.answer("/bad", 502, b"<html>bad gateway</html>" + b"x" * 400)
    store(host, ntfy(server, "good", "/good"), ntfy(server, "bad", "/bad"))
    assert health(host, "good") == {"last_success": None,
                                    "failing_since": None, "last_reply": None}
    before = int(time.time())
    notify(host, "warning", "Disk sdb is hot", "DiskTemperature")
    mq.wait_until(lambda: len([i for i in items(host) if i["attempts"]]) == 2,
                  what="both attempts")
    good, bad = health(host, "good"), health(host, "bad")
    assert good["last_success"] >= before and good["failing_since"] is None
    assert bad["last_success"] is None and bad["failing_since"] >= before
    assert bad["last_reply"] == "502 <html>bad gateway</html>" + "x" * 176
    delivery = mq.queue_list(host)["delivery"]
    assert delivery["failing_since"] >= before
    assert [f["destination"] for f in delivery["failing"]] == ["target bad"]
    status, _, body = host.request(
        "GET", "/metrics", None, {"Authorization": "Bearer " + host.token})
    assert status == 200
    text = body.decode()
    assert 'nivo_target_failing{target="bad"} 1' in text
    assert 'nivo_target_failing{target="good"} 0' in text
    assert 'nivo_target_last_success_timestamp_seconds{target="bad"} 0' in text

    # Mended: the next success ends the run.
    server.answer("/bad", 200, b"ok")
    ok(host, TARGETS, "set", {"target": ntfy(server, "bad", "/bad", "")})
    mq.wait_until(lambda: items(host, target="bad", status="sent"),
                  what="the mended target")
    bad = health(host, "bad")
    assert bad["failing_since"] is None and bad["last_reply"] == "200 ok"
    assert mq.queue_list(host)["delivery"]["failing"] == []


def test_an_item_of_a_removed_target_fails(host, channel_server):
    server = channel_server
    queue_keys(host, notify_retry_first=300)
    server.answer("/old", 500, b"down")
    store(host, ntfy(server, "old", "/old"), ntfy(server, "new", "/new"))
    notify(host, "warning", "Disk sdc is hot", "DiskTemperature")
    mq.wait_until(lambda: items(host, target="old", status="retrying"),
                  what="the retrying item")
    ok(host, RULES, "set", {"rule": {"name": "pages", "targets": ["new"]}})
    ok(host, TARGETS, "remove", {"name": "old"})
    old = mq.wait_until(lambda: items(host, target="old", status="failed"),
                        what="the item of the removed target")[0]
    assert old["last_reply"] == 'failed: the target "old" was removed'
    assert items(host, target="new")[0]["status"] == "sent"


def test_kill_9_during_fan_out_loses_no_item_and_logs_only_recorded_ones(
        host_factory, channel_server, tmp_path):
    """A target turn's outcomes share one sync, their log lines after it:
    every "sent" line of a killed host names an item the queue holds as
    sent, and after the kills every item reaches its target."""
    count, names = 150, ("a", "b")
    server = channel_server
    for name in names:
        server.answer("/" + name, 200, b"ok", {"Content-Type": "text/plain"})
    root = tmp_path / "device"
    host = host_factory(root=root)
    store(host, *({"name": n, "kind": "webhook", "settings": {
        "url": server.url + "/" + n, "ca_file": server.ca_file}}
        for n in names))
    host.stop()
    ids = {notify(host, "notice", "fan %03d" % i) for i in range(count)}

    rng = random.Random(2512)
    for _ in range(4):
        host = host_factory(root=root)
        seen = len(server.requests)
        mq.wait_until(lambda: len(server.requests) > seen, timeout=60,
                      what="a target delivery after the restart")
        time.sleep(rng.uniform(0, 0.1))
        host.proc.send_signal(signal.SIGKILL)
        host.proc.wait(30)
        status = {r["id"]: r["status"] for r in mq.rows(host)
                  if r["target"] is not None}
        for line in host.log_lines():
            if "relay=target:" in line and "status=sent" in line:
                item = int(re.search(r"id=(\d+)", line).group(1))
                assert status[item] == "sent", ("logged, not recorded", line)
        if all(s == "sent" for s in status.values()):
            break

    host = host_factory(root=root)
    done = settled(host, count * len(names))
    assert {i["status"] for i in done} == {"sent"}
    # At least once: items in flight at a kill may have arrived twice.
    arrived = {(r.path[1:], json.loads(r.body)["id"]) for r in server.take()}
    assert arrived == {(n, str(i)) for n in names for i in ids}
