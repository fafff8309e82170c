"""Where a notification goes, through the real host: Rules/preview and
Rules/test of the delivery module against a real SMTP server, with the
device's time zone under the test root and the clock fixed by faketime,
and Transport/get's time_zone."""
import email.utils
import shutil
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


@pytest.fixture
def fixed_host(host_factory, tmp_path):
    """A host in Berlin whose clock starts at FIXED."""
    if shutil.which("faketime") is None:
        pytest.skip("faketime is not installed")
    return host_factory(root=with_zone(tmp_path / "fixed", "Europe/Berlin"),
                        prefix=("faketime", "-f", "@" + FIXED))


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
    ({"event": "DiskFailed", "fields": {"a=b": "c"}}, "fields"),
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
                                 "reply": "sent"}]}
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
