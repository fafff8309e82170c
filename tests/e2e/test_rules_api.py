"""The Events, Groups and Rules APIs of the delivery module through the real
host: the catalog, the default group kept in step with Conf/set, rules with
their defaults, revisions, the mute, and the event records of each change."""
import json
import os
import stat
import threading
import time

import pytest

from support import state

EVENTS = "NIVO.Core.Notification.Events"
GROUPS = "NIVO.Core.Notification.Groups"
RULES = "NIVO.Core.Notification.Rules"
CONF = "NIVO.Core.Notification.Mail.Conf"
RULES_FILE = "/etc/nivo/notify_rules.json"

RULES_CHANGED = 0x1180100C
GROUPS_CHANGED = 0x1180100D
MUTE_CHANGED = 0x1180100E

CONF_ON = {
    "enable_mail": True,
    "smtp_info": {"server": "smtp.example.com", "port": 587, "ssl": True},
    "mail": ["ops@example.com", "backup@example.com"],
    "send_welcome_mail": False,
    "sender_name": "Storage 01",
    "sender_mail": "nas01@example.com",
}

# What a rule given only its name and groups reads back as.
RULE_DEFAULTS = {
    "enabled": True, "min_severity": "notice", "events": [], "fields": [],
    "calendar": None, "targets": [], "fallback": None, "fallback_after": 600,
    "digest_every": 0, "repeat_after": 0,
    "limit": 0, "limit_window": 0, "subject_template": "",
    "body_template": "",
}


def ok(host, api, method, params=None):
    status, answer = host.call(api, method, params)
    assert status == 200 and answer["success"], answer
    return answer["data"]


def error(host, api, method, params):
    status, answer = host.call(api, method, params)
    assert status == 200 and not answer["success"], answer
    return answer["error"]["code"], answer["error"]["data"]


def groups(host):
    return {g["name"]: g["addresses"] for g in ok(host, GROUPS, "list")["groups"]}


def test_events_list_names_each_event_with_its_severity(host):
    events = {e["name"]: e for e in ok(host, EVENTS, "list")["events"]}
    assert {name: e["severity"] for name, e in events.items()} == {
        "DiskFailed": "critical", "DiskSmartWarning": "warning",
        "DiskTemperature": "warning", "VolumeDegraded": "critical",
        "VolumeFull": "warning", "VolumeRebuilt": "notice",
        "BackupFailed": "error", "BackupFinished": "info",
        "UpsOnBattery": "warning", "UpsLowBattery": "critical",
        "PowerRestored": "notice", "LoginFailed": "warning",
        "UpdateAvailable": "info", "ServiceFailed": "error",
        "NewUserWelcome": "info", "LocalMail": "notice", "Custom": "notice",
    }
    assert "percent" in events["VolumeFull"]["fields"]
    for e in events.values():
        assert e["description"] and "\n" not in e["description"]
        assert all(isinstance(f, str) for f in e["fields"])


def test_a_fresh_device_has_the_default_rule_and_group(host):
    listed = ok(host, RULES, "list")
    assert listed["mute"] is None and len(listed["revision"]) == 16
    assert listed["rules"] == [dict(RULE_DEFAULTS, name="default",
                                    min_severity="info", groups=["default"])]
    assert groups(host) == {"default": []}
    assert not host.device_path(RULES_FILE).exists()


def test_default_group_and_conf_set_stay_in_step_both_ways(host):
    assert host.call(CONF, "set", CONF_ON)[1]["success"]
    before = ok(host, GROUPS, "list")
    assert before["groups"][0] == {
        "name": "default", "addresses": ["ops@example.com",
                                         "backup@example.com"]}
    first_event = state.last_event_id(host)

    after = ok(host, GROUPS, "set", {"group": {
        "name": "default", "addresses": ["oncall@example.com"]},
        "revision": before["revision"]})
    assert after["groups"][0]["addresses"] == ["oncall@example.com"]
    assert after["revision"] != before["revision"]
    assert ok(host, CONF, "get")["mail"][:1] == ["oncall@example.com"]
    assert ok(host, CONF, "get")["mail"][1:] in ([], [""])
    # The same records as Conf/set writes when it changes the recipients.
    assert state.codes_and_texts(state.events(host, first_event)) == [
        (state.MAIL1_CHANGED, "oncall@example.com"),
        (state.MAIL2_CHANGED, "")]
    assert not host.device_path(RULES_FILE).exists()

    # Conf/set moves the group and its revision; mail off empties it.
    assert host.call(CONF, "set", CONF_ON)[1]["success"]
    moved = ok(host, GROUPS, "list")
    assert moved["groups"][0]["addresses"] == ["ops@example.com",
                                               "backup@example.com"]
    assert moved["revision"] != after["revision"]
    assert host.call(CONF, "set", {"enable_mail": False})[1]["success"]
    assert groups(host)["default"] == []


@pytest.mark.parametrize("name,group,param", [
    ("none", {"name": "default", "addresses": []}, "group.addresses"),
    ("three", {"name": "default", "addresses": [
        "a@example.com", "b@example.com", "c@example.com"]}, "group.addresses"),
    ("not-an-address", {"name": "default", "addresses": [
        "a@example.com", "b@"]}, "group.addresses[1]"),
    # Well formed for the queue, but not for Conf/set, which the page's next
    # save sends it back through.
    ("not-for-conf-set", {"name": "default", "addresses": [
        "a..b@example.com"]}, "group.addresses[0]"),
    ("bad-name", {"name": "ops team", "addresses": []}, "group.name"),
    ("twice", {"name": "ops", "addresses": [
        "a@example.com", "a@example.com"]}, "group.addresses[1]"),
])
def test_refused_groups_leave_the_recipients_alone(host, name, group, param):
    assert host.call(CONF, "set", CONF_ON)[1]["success"]
    before = ok(host, GROUPS, "list")
    code, data = error(host, GROUPS, "set", {"group": group})
    assert code == 4600 and data["param"] == param and data["reason"], data
    assert ok(host, GROUPS, "list") == before
    assert ok(host, CONF, "get")["mail"] == CONF_ON["mail"]


def test_a_group_of_100_addresses_is_the_most(host):
    many = ["u%d@example.com" % i for i in range(101)]
    code, data = error(host, GROUPS, "set",
                       {"group": {"name": "all", "addresses": many}})
    assert (code, data["param"]) == (4600, "group.addresses")
    ok(host, GROUPS, "set", {"group": {"name": "all", "addresses": many[:100]}})
    assert len(groups(host)["all"]) == 100


def test_a_rule_round_trip_fills_in_the_defaults(host):
    first_event = state.last_event_id(host)
    ok(host, GROUPS, "set", {"group": {"name": "ops",
                                       "addresses": ["ops@example.com"]}})
    listed = ok(host, RULES, "set", {"rule": {"name": "disks",
                                              "groups": ["ops"]}})
    assert listed["rules"][1] == dict(RULE_DEFAULTS, name="disks",
                                      groups=["ops"])
    full = {
        "name": "disks", "enabled": False, "min_severity": "warning",
        "events": ["DiskFailed", "VolumeFull"],
        "fields": [{"name": "disk", "match": "^sd[a-d]$", "regex": True},
                   {"name": "volume", "match": "vol1", "regex": False}],
        "calendar": {"mode": "outside", "days": ["sat", "sun"],
                     "from": "22:00", "to": "06:30", "action": "hold"},
        "groups": ["ops", "default"], "targets": [], "fallback": None,
        "fallback_after": 300, "digest_every": 600,
        "repeat_after": 3600, "limit": 5, "limit_window": 900,
        "subject_template": "[{{severity}}] {{title}}",
        "body_template": "{{message}}\n",
    }
    listed = ok(host, RULES, "set", {"rule": full})
    assert [r["name"] for r in listed["rules"]] == ["default", "disks"]
    assert listed["rules"][1] == full
    assert ok(host, RULES, "list") == listed

    path = host.device_path(RULES_FILE)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    stored = json.loads(path.read_text())
    assert stored["rules"][1] == full and stored["mute"] is None
    assert stored["groups"] == [{"name": "ops",
                                 "addresses": ["ops@example.com"]}]
    rows = state.events(host, first_event)
    assert [(r.code, r.text1, r.text2) for r in rows] == [
        (GROUPS_CHANGED, 'stored "ops"', "ops"),
        (RULES_CHANGED, 'stored "disks"', "disks"),
        (RULES_CHANGED, 'stored "disks"', "disks")]


@pytest.mark.parametrize("name,rule,param", [
    ("unknown-group", {"name": "r", "groups": ["nobody"]}, "rule.groups[0]"),
    ("bad-regex", {"name": "r", "fields": [
        {"name": "disk", "match": "sd[a", "regex": True}]},
     "rule.fields[0].match"),
    ("bad-time", {"name": "r", "calendar": {"from": "24:00", "to": "06:00"}},
     "rule.calendar.from"),
    ("bad-severity", {"name": "r", "min_severity": "fatal"},
     "rule.min_severity"),
])
def test_refused_rules_store_nothing(host, name, rule, param):
    before = ok(host, RULES, "list")
    code, data = error(host, RULES, "set", {"rule": rule})
    assert code == 4600 and data["param"] == param and data["reason"], data
    assert ok(host, RULES, "list") == before
    assert not host.device_path(RULES_FILE).exists()


def test_the_default_rule_can_be_switched_off_but_not_removed(host):
    listed = ok(host, RULES, "set", {"rule": {
        "name": "default", "enabled": False, "groups": ["default"]}})
    assert listed["rules"][0]["enabled"] is False
    code, data = error(host, RULES, "remove", {"name": "default"})
    assert (code, data["param"]) == (4600, "name")
    code, data = error(host, GROUPS, "remove", {"name": "default"})
    assert (code, data["param"]) == (4600, "name")


def test_a_group_a_rule_uses_cannot_be_removed(host):
    ok(host, GROUPS, "set", {"group": {"name": "ops",
                                       "addresses": ["ops@example.com"]}})
    ok(host, RULES, "set", {"rule": {"name": "disks", "groups": ["ops"]}})
    code, data = error(host, GROUPS, "remove", {"name": "ops"})
    assert code == 4600 and list(data) == ["reason"] and "disks" in data["reason"]
    assert "ops" in groups(host)
    ok(host, RULES, "remove", {"name": "disks"})
    assert "ops" not in ok(host, GROUPS, "remove", {"name": "ops"})["groups"]
    code, data = error(host, GROUPS, "remove", {"name": "ops"})
    assert (code, data["param"]) == (4600, "name")


@pytest.mark.parametrize("api,method,params", [
    (RULES, "set", {"rule": {"name": "r2"}}),
    (RULES, "remove", {"name": "r1"}),
    (GROUPS, "set", {"group": {"name": "g2", "addresses": []}}),
    (GROUPS, "remove", {"name": "g1"}),
])
def test_a_stale_revision_is_answered_4602(host, api, method, params):
    ok(host, GROUPS, "set", {"group": {"name": "g1", "addresses": []}})
    ok(host, RULES, "set", {"rule": {"name": "r1"}})
    stale = ok(host, api, "list")["revision"]
    # Someone else changes the list after the page read it.
    other = ({"rule": {"name": "other"}} if api == RULES else
             {"group": {"name": "other", "addresses": []}})
    current = ok(host, api, "set", other)
    before = host.device_path(RULES_FILE).read_bytes()
    code, data = error(host, api, method, dict(params, revision=stale))
    assert (code, data) == (4602, {"revision": current["revision"]})
    assert host.device_path(RULES_FILE).read_bytes() == before
    ok(host, api, method, dict(params, revision=current["revision"]))


def test_of_changes_made_from_one_revision_one_is_stored(host):
    revision = ok(host, RULES, "list")["revision"]
    answers = [None] * 6

    def store(i):
        answers[i] = host.call(RULES, "set", {
            "rule": {"name": "r%d" % i}, "revision": revision})[1]

    threads = [threading.Thread(target=store, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    stored = [a for a in answers if a["success"]]
    assert len(stored) == 1, answers
    current = ok(host, RULES, "list")
    assert len(current["rules"]) == 2
    for a in answers:
        if not a["success"]:
            assert a["error"] == {"code": 4602, "data": {
                "revision": current["revision"]}}


def test_a_template_that_does_not_parse_is_refused_when_stored(host):
    code, data = error(host, RULES, "set", {"rule": {
        "name": "r", "body_template": "Disk {{#fields}}{{disk}}"}})
    assert code == 4600 and data["param"] == "rule.body_template"
    assert data["position"] == 5 and data["reason"]
    assert not host.device_path(RULES_FILE).exists()


def test_mute_and_unmute_show_in_the_list(host):
    first_event = state.last_event_id(host)
    until = int(time.time()) + 7200
    listed = ok(host, RULES, "mute", {"until": until, "drop": True})
    assert listed["mute"] == {"until": until, "drop": True}
    assert ok(host, RULES, "list")["mute"] == {"until": until, "drop": True}
    for bad in ({"until": int(time.time()) - 1}, {"until": "soon"},
                {"until": until, "drop": "yes"}):
        code, data = error(host, RULES, "mute", bad)
        assert code == 4600 and data["param"] in ("until", "drop"), data
    assert ok(host, RULES, "unmute")["mute"] is None
    rows = state.events(host, first_event)
    assert [r.code for r in rows] == [MUTE_CHANGED, MUTE_CHANGED]
    assert rows[0].text1.startswith("on until ") and rows[0].text1.endswith(
        "dropped")
    assert rows[1].text1 == "ended"


def test_a_mute_that_ended_reads_as_none(host):
    ok(host, RULES, "mute", {"until": int(time.time()) + 60})
    path = host.device_path(RULES_FILE)
    stored = json.loads(path.read_text())
    stored["mute"]["until"] = int(time.time()) - 5
    path.write_text(json.dumps(stored))  # another writer, as an editor would
    assert ok(host, RULES, "list")["mute"] is None
