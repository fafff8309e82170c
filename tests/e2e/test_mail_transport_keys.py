"""The keys that choose how mail goes out, through the real host's Transport
API: the mail transport, the two mail APIs' addresses and the backup SMTP
relay, read and set like the other Transport keys and covered by the
revision."""
import pytest

from support.state import codes_and_texts, events, last_event_id, read_conf

TRANSPORT = "NIVO.Core.Notification.Mail.Transport"
SETTINGS = "/usr/nivo/etc/nivosmtp.conf"

DEFAULTS = {
    "mail_transport": "smtp",
    "graph_url": "https://graph.microsoft.com",
    "gmail_url": "https://gmail.googleapis.com",
    "smtp_backup_server": "",
    "smtp_backup_port": 587,
}


def call(host, method, params=None):
    status, answer = host.call(TRANSPORT, method, params or {})
    assert status == 200, answer
    return answer


def test_a_fresh_device_reads_smtp_and_the_services_own_addresses(host):
    data = call(host, "get")["data"]
    assert {k: data[k] for k in DEFAULTS} == DEFAULTS


def test_changes_are_stored_each_with_its_event_and_move_the_revision(host):
    before = last_event_id(host)
    revision = call(host, "get")["data"]["revision"]
    change = {
        "mail_transport": "graph",
        "graph_url": "http://127.0.0.1:8443/graph",
        "gmail_url": "https://gmail.example.net",
        "smtp_backup_server": "backup.example.net",
        "smtp_backup_port": 2525,
    }
    answer = call(host, "set", dict(change, revision=revision))
    assert answer["success"], answer
    assert {k: answer["data"][k] for k in change} == change
    assert answer["data"]["revision"] != revision
    stored = read_conf(host, SETTINGS)
    assert {k: stored[k] for k in change} == {
        k: str(v) for k, v in change.items()}
    assert codes_and_texts(events(host, before)) == [
        (0x1180200F, "graph"), (0x11802010, "http://127.0.0.1:8443/graph"),
        (0x11802011, "https://gmail.example.net"),
        (0x11802012, "backup.example.net"), (0x11802013, "2525")]

    # A page that read the settings before this change is told so.
    stale = call(host, "set", {"mail_transport": "gmail",
                               "revision": revision})
    assert stale["error"]["code"] == 4602, stale
    assert read_conf(host, SETTINGS)["mail_transport"] == "graph"

    # An empty backup server is no backup; a hand-edited transport that
    # names nothing reads as SMTP.
    assert call(host, "set", {"smtp_backup_server": ""})["success"]
    host.write_conf(SETTINGS, "mail_transport", "pigeon")
    data = call(host, "get")["data"]
    assert (data["mail_transport"], data["smtp_backup_server"]) == ("smtp", "")


@pytest.mark.parametrize("name,param,value", [
    ("unknown transport", "mail_transport", "fax"),
    ("transport not text", "mail_transport", 1),
    ("http off loopback", "graph_url", "http://graph.example.com"),
    ("another scheme", "gmail_url", "ftp://gmail.example.com"),
    ("a space", "graph_url", "https://graph.example.com/a b"),
    ("a user name", "gmail_url", "https://user@gmail.example.com"),
    ("no host", "graph_url", "https://"),
    ("a port past the range", "graph_url", "https://graph.example.com:70000"),
    ("a server with a space", "smtp_backup_server", "backup relay"),
    ("a server with a line break", "smtp_backup_server", "a\r\nb"),
    ("port zero", "smtp_backup_port", 0),
    ("port past the range", "smtp_backup_port", 65536),
])
def test_a_refused_value_names_its_key_and_writes_nothing(host, name, param,
                                                          value):
    before = read_conf(host, SETTINGS)
    mark = last_event_id(host)
    answer = call(host, "set", {"mail_transport": "gmail", param: value})
    assert answer["success"] is False, name
    assert answer["error"]["code"] == 4600
    assert answer["error"]["data"]["param"] == param, name
    assert read_conf(host, SETTINGS) == before
    assert events(host, mark) == []
