"""Where a notification goes, through the real host: Rules/preview and
Rules/test of the delivery module against a real SMTP server, with the
device's time zone under the test root and the clock fixed by faketime,
and Transport/get's time_zone."""
import email.utils
import os
import socket
from datetime import datetime, timezone

import pytest

from support import mailqueue as mq

RULES = "NIVO.Core.Notification.Rules"
TRANSPORT = "NIVO.Core.Notification.Mail.Transport"
FIXED = "2026-12-25 23:30:00"  # UTC: Saturday 00:30 in Berlin
FIXED_UNIX = int(datetime(2026, 12, 25, 23, 30,
                          tzinfo=timezone.utc).timestamp())


def answer_of(host, api, method, params=None):
    status, answer = host.call(api, method, params or {})
    assert status == 200, answer
    return answer


def ok(host, api, method, params=None):
    answer = answer_of(host, api, method, params)
    assert answer["success"], answer
    return answer["data"]


def with_zone(root, name):
    (root / "etc").mkdir(parents=True, exist_ok=True)
    (root / "etc" / "timezone").write_text(name + "\n")
    return root


def machine_zone():
    try:
        name = open("/etc/timezone").readline().strip()
    except OSError:
        return "UTC"
    try:
        with open("/usr/share/zoneinfo/" + name, "rb") as f:
            return name if f.read(4) == b"TZif" else "UTC"
    except OSError:
        return "UTC"


FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"


@pytest.fixture
def fixed_host(host_factory, tmp_path):
    """A host in Berlin whose clock starts at FIXED: what `faketime -f
    @FIXED` does, set on the host process itself (the faketime command
    forks and does not pass SIGTERM on to the host)."""
    if not os.path.exists(FAKETIME_LIB):
        pytest.skip("faketime is not installed")
    preload = " ".join(p for p in (FAKETIME_LIB,
                                   os.environ.get("LD_PRELOAD", "")) if p)
    # A sanitizer build wants its runtime first; libfaketime comes first.
    asan = ":".join(p for p in (os.environ.get("ASAN_OPTIONS", ""),
                                "verify_asan_link_order=0") if p)
    return host_factory(root=with_zone(tmp_path / "fixed", "Europe/Berlin"),
                        env={"LD_PRELOAD": preload, "FAKETIME": "@" + FIXED,
                             "ASAN_OPTIONS": asan})


@pytest.mark.parametrize("zone_file,expected", [
    (None, machine_zone()),
    ("Europe/Berlin", "Europe/Berlin"),
    ("America/New_York", "America/New_York"),
    ("../../etc/passwd", machine_zone()),
    ("Mars/Olympus_Mons", "UTC"),
])
def test_transport_get_tells_the_devices_time_zone(host_factory, tmp_path,
                                                   zone_file, expected):
    root = tmp_path / "zone"
    if zone_file is not None:
        with_zone(root, zone_file)
    host = host_factory(root=root)
    assert ok(host, TRANSPORT, "get")["time_zone"] == expected
    # It is the system's to set, not this API's: nothing is written.
    answer = answer_of(host, TRANSPORT, "set", {"time_zone": "Asia/Tokyo"})
    assert not answer["success"]
    assert answer["error"] == {"code": 4600, "data": {
        "param": "time_zone", "reason": "read-only: the device's time zone"}}
    assert ok(host, TRANSPORT, "get")["time_zone"] == expected


def test_preview_of_a_device_that_never_touched_its_rules(host):
    mq.configure(host, port=2525, mail=("ops@example.com", "boss@example.com"))
    for params in [{"event": "DiskFailed"},
                   {"event": "BackupFinished", "severity": "info",
                    "fields": {"job": "nightly"}},
                   {"event": "SomethingNew", "severity": "critical"}]:
        data = ok(host, RULES, "preview", params)
        assert data == {"matches": [{
            "rule": "default", "groups": ["default"], "targets": [],
            "addresses": ["ops@example.com", "boss@example.com"],
            "when": "now", "at": None}]}, params


@pytest.mark.parametrize("params,param", [
    ({}, "event"),
    ({"event": ""}, "event"),
    ({"event": 7}, "event"),
    ({"event": "DiskFailed", "severity": "urgent"}, "severity"),
    ({"event": "DiskFailed", "severity": 1}, "severity"),
    ({"event": "DiskFailed", "fields": ["a=b"]}, "fields"),
    ({"event": "DiskFailed", "fields": {"a": 5}}, "fields"),
])
def test_preview_refuses_bad_parameters_by_name(host, params, param):
    answer = answer_of(host, RULES, "preview", params)
    assert not answer["success"]
    assert answer["error"]["code"] == 4600
    assert answer["error"]["data"]["param"] == param


def test_a_test_through_a_rule_reaches_the_server_with_the_rules_mail(
        fixed_host, smtpd_factory):
    server = smtpd_factory("plain")
    mq.configure(fixed_host, server)
    data = ok(fixed_host, RULES, "test", {"name": "default"})
    assert data == {"results": [{"group": "default",
                                 "addresses": [mq.RECIPIENT],
                                 "reply": "250 2.0.0 Ok: queued"}]}
    # Synchronous: the mail is there when the answer is.
    assert len(server.messages) == 1
    message = server.messages[0].message
    assert str(message["Subject"]) == mq.PREFIX + " Test through rule default"
    assert server.messages[0].rcpt_tos == [mq.RECIPIENT]
    assert "through the notification rule \"default\"" in \
        message.get_content()
    # The host's clock is the fixed one.
    sent_at = email.utils.parsedate_to_datetime(message["Date"]).timestamp()
    assert FIXED_UNIX <= sent_at < FIXED_UNIX + 120


def test_a_test_tells_the_recipients_a_server_refused(
        fixed_host, smtpd_factory):
    server = smtpd_factory("plain", reject_rcpt=[OPS[1]])
    mq.configure(fixed_host, server)
    ok(fixed_host, GROUPS, "set", {"group": {"name": "ops",
                                             "addresses": OPS}})
    ok(fixed_host, RULES, "set", {"rule": {"name": "r", "groups": ["ops"]}})
    [result] = ok(fixed_host, RULES, "test", {"name": "r"})["results"]
    assert result["reply"].startswith("250 2.0.0 Ok: queued (sent, but "), \
        result
    assert OPS[1] in result["reply"]
    assert [m.rcpt_tos for m in server.messages] == [[OPS[0]]]


def test_a_test_through_a_rule_answers_each_groups_failure(
        host, refused_port):
    mq.configure(host, port=refused_port)
    data = ok(host, RULES, "test", {"name": "default"})
    [result] = data["results"]
    assert result["group"] == "default"
    assert result["addresses"] == [mq.RECIPIENT]
    assert "reply" not in result
    assert result["err_msg"].startswith("connect failed"), result


@pytest.mark.parametrize("params", [{}, {"name": ""}, {"name": "no-such"},
                                    {"name": 3}])
def test_a_test_through_an_unknown_rule_is_refused(host, params):
    answer = answer_of(host, RULES, "test", params)
    assert not answer["success"]
    assert answer["error"]["code"] == 4600
    assert answer["error"]["data"]["param"] == "name"


GROUPS = "NIVO.Core.Notification.Groups"
OPS = ["ops-team@example.com", "pager@example.com"]
WEEKDAYS = ["mon", "tue", "wed", "thu", "fri"]
# Wall-clock instants in Berlin (UTC+1 in December), as unix seconds.
SAT_0700 = FIXED_UNIX + 6 * 3600 + 1800
MON_0800 = FIXED_UNIX + 2 * 86400 + 7 * 3600 + 1800


def calendar(mode, days, start, end, action="match"):
    return {"mode": mode, "days": days, "from": start, "to": end,
            "action": action}


@pytest.fixture
def ruled(fixed_host):
    """The fixed host with the group "ops" and the default rule off, so
    that a rule "r" alone decides."""
    mq.configure(fixed_host, port=2525)
    ok(fixed_host, GROUPS, "set", {"group": {"name": "ops",
                                             "addresses": OPS}})
    ok(fixed_host, RULES, "set", {"rule": {
        "name": "default", "enabled": False, "min_severity": "info",
        "groups": ["default"]}})
    return fixed_host


NOTICE = {"event": "VolumeFull", "severity": "notice"}


@pytest.mark.parametrize("name,rule,params,when,at", [
    ("severity at least the minimum", {"min_severity": "error"},
     {"event": "X", "severity": "critical"}, "now", None),
    ("severity below the minimum", {"min_severity": "error"},
     {"event": "X", "severity": "warning"}, None, None),
    ("the catalog's severity when none is given",
     {"min_severity": "critical"}, {"event": "DiskFailed"}, "now", None),
    ("event listed", {"events": ["DiskFailed", "VolumeFull"]}, NOTICE,
     "now", None),
    ("event not listed", {"events": ["DiskFailed"]}, NOTICE, None, None),
    ("field text", {"fields": [{"name": "volume", "match": "vol1",
                                "regex": False}]},
     dict(NOTICE, fields={"volume": "vol1"}), "now", None),
    ("field text is the whole value",
     {"fields": [{"name": "volume", "match": "vol1", "regex": False}]},
     dict(NOTICE, fields={"volume": "vol10"}), None, None),
    ("field regex", {"fields": [{"name": "percent", "match": "^9[0-9]$",
                                 "regex": True}]},
     dict(NOTICE, fields={"percent": "97"}), "now", None),
    ("field regex that does not match",
     {"fields": [{"name": "percent", "match": "^9[0-9]$", "regex": True}]},
     dict(NOTICE, fields={"percent": "89"}), None, None),
    # 23:30 UTC on Friday is Saturday 00:30 on the device.
    ("during, in the device's zone",
     {"calendar": calendar("during", ["sat"], "00:00", "01:00")}, NOTICE,
     "now", None),
    ("during, not by UTC's day",
     {"calendar": calendar("during", ["fri"], "00:00", "01:00")}, NOTICE,
     None, None),
    ("outside, inside the range",
     {"calendar": calendar("outside", ["sat"], "00:00", "01:00")}, NOTICE,
     None, None),
    ("outside, another day",
     {"calendar": calendar("outside", ["fri"], "00:00", "01:00")}, NOTICE,
     "now", None),
    ("over midnight: the night belongs to the day it starts on",
     {"calendar": calendar("during", ["fri"], "23:00", "01:00")}, NOTICE,
     "now", None),
    ("quiet hours: held until they end",
     {"calendar": calendar("during", [], "22:00", "07:00", "hold")}, NOTICE,
     "quiet", SAT_0700),
    ("working hours only: held until the next start",
     {"calendar": calendar("outside", WEEKDAYS, "08:00", "18:00", "hold")},
     NOTICE, "quiet", MON_0800),
    ("critical goes through quiet hours",
     {"calendar": calendar("during", [], "22:00", "07:00", "hold")},
     {"event": "DiskFailed"}, "now", None),
    ("digest: the end of the hour", {"digest_every": 3600}, NOTICE,
     "digest", FIXED_UNIX + 1800),
])
def test_preview_of_each_matcher_at_a_fixed_time(ruled, name, rule, params,
                                                 when, at):
    stored = dict({"name": "r", "groups": ["ops"]}, **rule)
    ok(ruled, RULES, "set", {"rule": stored})
    matches = ok(ruled, RULES, "preview", params)["matches"]
    if when is None:
        assert matches == [], name
        return
    assert matches == [{"rule": "r", "groups": ["ops"], "targets": [],
                        "addresses": OPS, "when": when, "at": at}], name


def test_preview_under_a_mute_and_of_what_nothing_matches(ruled):
    ok(ruled, RULES, "set", {"rule": {"name": "r", "min_severity": "warning",
                                      "groups": ["ops", "default"]}})
    assert ok(ruled, RULES, "preview", NOTICE) == {"matches": []}
    until = FIXED_UNIX + 7200
    ok(ruled, RULES, "mute", {"until": until, "drop": True})
    [held] = ok(ruled, RULES, "preview",
                {"event": "VolumeFull", "severity": "error"})["matches"]
    assert held == {"rule": "r", "groups": ["ops", "default"],
                    "targets": [], "addresses": OPS + [mq.RECIPIENT],
                    "when": "muted", "at": until}
    [critical] = ok(ruled, RULES, "preview",
                    {"event": "DiskFailed"})["matches"]
    assert (critical["when"], critical["at"]) == ("now", None)
    ok(ruled, RULES, "unmute")
    [after] = ok(ruled, RULES, "preview",
                 {"event": "VolumeFull", "severity": "error"})["matches"]
    assert after["when"] == "now"


def test_a_test_goes_through_the_rules_templates_to_each_group(
        fixed_host, smtpd_factory):
    server = smtpd_factory("plain")
    mq.configure(fixed_host, server)
    ok(fixed_host, GROUPS, "set", {"group": {"name": "ops",
                                             "addresses": OPS}})
    ok(fixed_host, RULES, "set", {"rule": {
        "name": "pager", "min_severity": "error", "groups": ["ops", "default"],
        "subject_template": "[{{severity}}] {{event}} <{{title}}> {{time}}",
        "body_template": "{{message}}\nfrom {{hostname}}"}})
    data = ok(fixed_host, RULES, "test", {"name": "pager"})
    accepted = "250 2.0.0 Ok: queued"  # the server's own reply
    assert data == {"results": [
        {"group": "ops", "addresses": OPS, "reply": accepted},
        {"group": "default", "addresses": [mq.RECIPIENT], "reply": accepted}]}
    assert [m.rcpt_tos for m in server.messages] == [OPS, [mq.RECIPIENT]]
    for received in server.messages:
        subject = str(received.message["Subject"])
        # Not escaped, and the time in the device's zone.
        assert subject.startswith(
            mq.PREFIX + " [error] Custom <Test through rule pager> "
            "2026-12-26 00:3"), subject
        assert subject.endswith(" +0100"), subject
        body = received.message.get_content().replace("\r\n", "\n")
        assert body.endswith("\nfrom " + socket.gethostname() + "\n"), body
