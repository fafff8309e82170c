"""Mail through Microsoft Graph and the Gmail API: the real host signs in
with the local OAuth provider for the API's scope, and its notifications and
test mails go to a local HTTPS endpoint that answers as the services do and
takes only the provider's current access token."""
import base64
import re
import time

import pytest

from support.mailqueue import FAST, notify, queue_list, wait_until
from support.mail_api import GMAIL_PATH, GRAPH_PATH
from support.state import events, last_event_id
from test_oauth_signin import (  # noqa: F401
    OAUTH, RECIPIENT, SMTP_CONF, device)

TRANSPORT = "NIVO.Core.Notification.Mail.Transport"
GRAPH_SCOPE = "https://graph.microsoft.com/Mail.Send offline_access"
GMAIL_SCOPE = "https://www.googleapis.com/auth/gmail.send"


def signed_in(device, mail_api, transport, lifetime=3600):
    """Signed in for `transport` ("graph": Microsoft, "gmail": Google), the
    API pointed at `mail_api`, the queue's waits short."""
    for key, value in FAST.items():
        device.host.write_conf(SMTP_CONF, key, value)
    device.ok(TRANSPORT, "set", {"graph_url": mail_api.url,
                                 "gmail_url": mail_api.url})
    device.provider.access_lifetime = lifetime
    before = last_event_id(device.host)
    if transport == "gmail":
        finished = device.sign_in_google(transport="gmail")
        assert finished["success"] is True, finished
    else:
        started = device.start("microsoft", transport="graph")
        assert started["success"] is True, started
        device.provider.approve(started["data"]["user_code"])
        wait_until(lambda: device.status()["state"] == "signed_in",
                   what="the Microsoft sign-in")
    assert device.ok(TRANSPORT, "get")["mail_transport"] == transport
    # The sign-in's change of the way mail goes out is a recorded change.
    assert [e.text1 for e in events(device.host, before)
            if e.code == 0x1180200F] == [transport]
    return device


def queued(device, subject, body="The pool is 95% full."):
    result = notify(device.host, "--subject", subject, "--body", body)
    assert result.returncode == 0, result.stderr
    return int(result.stdout)


def item(device, queue_id):
    return next(i for i in queue_list(device.host)["items"]
                if i["id"] == queue_id)


def sent(device, queue_id):
    return wait_until(lambda: item(device, queue_id)["status"] == "sent"
                      and item(device, queue_id), what="the mail sent")


def test_graph_gets_the_mail_as_json_with_the_bearer_token(device, mail_api):
    signed_in(device, mail_api, "graph")
    assert device.provider.scopes == [GRAPH_SCOPE]
    queue_id = queued(device, "Pool almost full")
    sent(device, queue_id)
    [request] = mail_api.sent
    assert (request.path, request.status) == (GRAPH_PATH, 202)
    assert request.headers["content-type"] == "application/json"
    assert request.json() == {
        "message": {
            "subject": "Pool almost full",
            "body": {"contentType": "Text",
                     "content": "The pool is 95% full."},
            "toRecipients": [{"emailAddress": {"address": RECIPIENT}}]},
        "saveToSentItems": False}
    assert device.smtp.messages == []
    port = mail_api.url.rsplit(":", 1)[1]
    line = next(l for l in device.host.log_lines()
                if "mail queue: id=%d " % queue_id in l)
    assert re.search(r" relay=graph:127\.0\.0\.1:%s .* status=sent "
                     r"\(202\)$" % port, line), line

    # The test mail goes the same way.
    answer = device.send_test()
    assert answer["success"] is True, answer
    test_mail = mail_api.sent[-1].json()["message"]
    assert test_mail["subject"].startswith("Test message from ")
    assert "test message" in test_mail["body"]["content"]
    assert device.smtp.messages == []


def test_gmail_gets_the_very_message_smtp_would_send(device, mail_api):
    signed_in(device, mail_api, "gmail")
    assert device.provider.scopes[-1] == GMAIL_SCOPE
    # Gmail is out for the first attempt; then the administrator goes back
    # to SMTP and the same notification is sent there.
    mail_api.answers = [503]
    queue_id = queued(device, "Scrub finished", "No errors.\nAll fine.")
    wait_until(lambda: mail_api.requests, what="the Gmail request")
    [request] = mail_api.requests
    assert request.path == GMAIL_PATH and list(request.json()) == ["raw"]
    raw = request.json()["raw"]
    assert "=" not in raw and "+" not in raw and "/" not in raw
    mime = base64.urlsafe_b64decode(raw + "=" * (-len(raw) % 4))
    wait_until(lambda: item(device, queue_id)["status"] == "retrying",
               what="the transient failure recorded")

    device.ok(TRANSPORT, "set", {"mail_transport": "smtp"})
    sent(device, queue_id)
    [message] = device.smtp.messages
    assert message.data == mime
    assert b"Subject: Scrub finished\r\n" in mime


def test_a_token_about_to_expire_is_renewed_before_the_send(device,
                                                             mail_api):
    # Within the renewal margin: each send renews first, so the API never
    # sees the token it would refuse.
    signed_in(device, mail_api, "graph", lifetime=60)
    grants = device.provider.grants.count("refresh_token")
    sent(device, queued(device, "first"))
    sent(device, queued(device, "second"))
    assert [r.status for r in mail_api.requests] == [202, 202]
    assert device.provider.grants.count("refresh_token") == grants + 2
    first, second = (r.token for r in mail_api.requests)
    assert first != second


def test_a_401_renews_the_token_once_and_the_mail_goes_out(device, mail_api):
    signed_in(device, mail_api, "gmail")
    sent(device, queued(device, "before"))
    assert device.provider.grants.count("refresh_token") == 0  # still fresh
    device.provider.expire_access_tokens()  # revoked by the service
    sent(device, queued(device, "after"))
    assert [r.status for r in mail_api.requests] == [200, 401, 200]
    assert device.provider.grants.count("refresh_token") == 1
    assert device.status()["state"] == "signed_in"


def test_a_second_401_waits_for_a_new_sign_in_and_says_so(device, mail_api):
    signed_in(device, mail_api, "graph")
    mail_api.refuse_all = True
    queue_id = queued(device, "refused")
    wait_until(lambda: device.status()["state"] == "sign_in_again",
               what="the sign-in-again state")
    got = wait_until(lambda: item(device, queue_id)["attempts"] >= 1
                     and item(device, queue_id), what="the attempt")
    assert got["status"] == "queued" and got["next_attempt"] is None, got
    assert "sign in again" in got["last_reply"]
    time.sleep(2.5)  # longer than the shortened retry times
    assert [r.status for r in mail_api.requests] == [401, 401]
    assert item(device, queue_id)["status"] == "queued"
    answer = device.send_test()
    assert answer["success"] is False
    assert len(mail_api.requests) == 2  # refused before any request


def test_signing_out_returns_mail_to_smtp(device, mail_api):
    signed_in(device, mail_api, "gmail")
    device.ok(OAUTH, "cancel", {"sign_out": True})
    assert device.ok(TRANSPORT, "get")["mail_transport"] == "smtp"
    # Chosen again without a sign-in, the API is not used with a leftover
    # token: the mail waits, and says why.
    device.ok(TRANSPORT, "set", {"mail_transport": "gmail"})
    queue_id = queued(device, "no sign-in")
    got = wait_until(lambda: item(device, queue_id)["attempts"] >= 1
                     and item(device, queue_id), what="the attempt")
    assert got["status"] == "queued", got
    assert "needs the OAuth sign-in" in got["last_reply"], got
    assert mail_api.requests == []


@pytest.mark.parametrize("provider,transport", [
    ("google", "graph"), ("microsoft", "gmail"), ("custom", "gmail"),
    ("google", "pigeon"), ("google", 7)])
def test_a_transport_of_another_provider_is_refused_by_name(device, provider,
                                                            transport):
    answer = device.start(provider, transport=transport)
    assert answer["success"] is False
    assert answer["error"]["code"] == 4600
    assert "transport" in answer["error"]["data"]["err_msg"]
    assert device.provider.scopes == []
    assert device.status()["state"] == "off"
