"""A damaged event database, through the host: set aside, and the log goes
on for the page and for the next change."""
import json

from support import state

AUTH = "NIVO.Core.Notification.Mail.Auth"


def test_a_damaged_event_log_is_set_aside_and_the_log_goes_on(host):
    db = host.device_path(state.EVENT_DB)
    db.parent.mkdir(parents=True, exist_ok=True)
    db.write_bytes(b"not a database " * 600)
    headers = {"Authorization": "Bearer " + host.token}
    status, _, body = host.request("GET", "/webapi/events", headers=headers)
    assert status == 200, body
    assert json.loads(body)["data"] == []
    status, answer = host.call(AUTH, "set", {"smtp_auth": {
        "enable": True, "user": "bob", "pass": "pw"}})
    assert status == 200 and answer["success"], answer
    status, _, body = host.request("GET", "/webapi/events", headers=headers)
    assert status == 200, body
    texts = [row.get("text") for row in json.loads(body)["data"]]
    assert "bob" in texts, body
    aside = list(db.parent.glob("eventlog.db.broken-*"))
    assert len(aside) == 1
    assert aside[0].read_bytes().startswith(b"not a database")
    host.wait_for_log("moved aside to")
