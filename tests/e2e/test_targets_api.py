"""Targets through the real host: each kind's test notification as a local
HTTPS server of the tests' CA records it (method, path, headers, JSON),
the services' failure answers as clear err_msg texts, the stored form and
the event records, and no secret in the clear in any answer, log line or
file."""
import hashlib
import hmac
import json
import pathlib
import urllib.parse

from support import state

TARGETS = "NIVO.Core.Notification.Targets"
RULES = "NIVO.Core.Notification.Rules"
TARGETS_CHANGED = 0x1180100F

# Each secret is made of runs no other text holds, so that finding any of
# them anywhere is a leak (state.assert_no_clear_secret looks for runs).
SECRETS = {
    "hook": "HookSigningKey9",
    "hook_auth": "Bearer HookBearerTok10",
    "ntfy": "tk_NtfyToken8",
    "gotify": "GotifyToken7",
    "slack": "/s/SlackSecret1",
    "discord": "/d/DiscordSecret2",
    "teams": "/t/TeamsSecret3",
    "bot": "77:TgSecretFour",
    "user": "uPushUserKey5",
    "app": "aPushAppToken6",
}

# What each service answers to a message it takes.
SERVICE_ANSWERS = {
    "/hook": (200, b"accepted", {"Content-Type": "text/plain"}),
    "/ntfy": (200, b'{"id":"Xy1","event":"message","topic":"nas"}',
              {"Content-Type": "application/json"}),
    "/gotify/message": (200, b'{"id":1,"appid":2}',
                        {"Content-Type": "application/json"}),
    "/s/": (200, b"ok", {"Content-Type": "text/html"}),
    "/d/": (204, b"", {}),
    "/t/": (202, b"", {}),
    "/tg/": (200, b'{"ok":true,"result":{"message_id":7}}',
             {"Content-Type": "application/json"}),
    "/po/": (200, b'{"status":1,"request":"5d4a0c3e"}',
             {"Content-Type": "application/json"}),
}


def ok(host, api, method, params=None):
    status, answer = host.call(api, method, params)
    assert status == 200 and answer["success"], answer
    return answer["data"]


def error(host, api, method, params):
    status, answer = host.call(api, method, params)
    assert status == 200 and not answer["success"], answer
    return answer["error"]["code"], answer["error"]["data"]


def targets(server, ca_pem):
    """One target of each kind at the recording server; half of them trust
    its CA by file, half by PEM text."""
    url = server.url
    ca = {"ca_file": server.ca_file}
    pem = {"ca_cert": ca_pem}
    return [
        {"name": "hook", "kind": "webhook", "settings": dict(
            ca, url=url + "/hook", method="PUT",
            headers={"X-Team": "storage", "Authorization": SECRETS[
                "hook_auth"]}, secret=SECRETS["hook"])},
        {"name": "ntfy", "kind": "ntfy", "settings": dict(
            pem, url=url + "/ntfy", topic="nas", token=SECRETS["ntfy"])},
        {"name": "gotify", "kind": "gotify", "settings": dict(
            ca, url=url + "/gotify", token=SECRETS["gotify"])},
        {"name": "slack", "kind": "slack", "settings": dict(
            pem, url=url + SECRETS["slack"])},
        {"name": "discord", "kind": "discord", "settings": dict(
            ca, url=url + SECRETS["discord"])},
        {"name": "teams", "kind": "teams", "settings": dict(
            pem, url=url + SECRETS["teams"])},
        {"name": "telegram", "kind": "telegram", "settings": dict(
            ca, api_url=url + "/tg", bot_token=SECRETS["bot"],
            chat_id="-1001")},
        {"name": "pushover", "kind": "pushover", "settings": dict(
            pem, api_url=url + "/po", user_key=SECRETS["user"],
            app_token=SECRETS["app"])},
    ]


def store_all(host, server, tls):
    ca_pem = pathlib.Path(tls.ca_file).read_text()
    for prefix, (status, body, headers) in SERVICE_ANSWERS.items():
        server.answer(prefix, status, body, headers)
    for target in targets(server, ca_pem):
        ok(host, TARGETS, "set", {"target": target})


def sent(host, server, name, severity):
    """Targets/test of `name` at `severity`: its reply and the one request
    the server recorded."""
    data = ok(host, TARGETS, "test", {"name": name, "severity": severity})
    requests = server.take()
    assert len(requests) == 1, requests
    request = requests[0]
    body = request.body.decode()
    if request.headers.get("content-type", "").startswith("application/json"):
        body = json.loads(body)
    return data["reply"], request, body


def test_each_kind_sends_its_services_format(host, channel_server, tls):
    store_all(host, channel_server, tls)
    hostname = None
    for severity, urgent in (("critical", True), ("info", False)):
        reply, request, body = sent(host, channel_server, "hook", severity)
        assert reply == "200 accepted"
        assert (request.method, request.path) == ("PUT", "/hook")
        assert request.headers["content-type"] == "application/json"
        assert request.headers["x-team"] == "storage"
        assert request.headers["authorization"] == SECRETS["hook_auth"]
        assert request.headers["x-nivo-signature"] == "sha256=" + hmac.new(
            SECRETS["hook"].encode(), request.body, hashlib.sha256).hexdigest()
        assert set(body) == {"event", "severity", "title", "message",
                             "fields", "hostname", "time", "id"}
        assert body["event"] == "Custom" and body["severity"] == severity
        assert body["fields"] == {"target": "hook"}
        assert body["time"].endswith("Z") and body["id"].startswith("test-")
        hostname = body["hostname"]
        title = "Test notification from " + hostname
        assert body["title"] == title
        word = "[%s] " % severity.upper()

        reply, request, body = sent(host, channel_server, "ntfy", severity)
        assert reply.startswith("200 {\"id\":\"Xy1\"")
        assert (request.method, request.path) == ("POST", "/ntfy")
        assert request.headers["authorization"] == "Bearer " + SECRETS["ntfy"]
        assert body["topic"] == "nas" and body["title"] == title
        assert body["priority"] == (5 if urgent else 2)
        assert body["tags"] == ["rotating_light" if urgent
                                else "information_source", "Custom", hostname]

        reply, request, body = sent(host, channel_server, "gotify", severity)
        assert reply == '200 {"id":1,"appid":2}'
        assert request.path == "/gotify/message"
        assert request.headers["x-gotify-key"] == SECRETS["gotify"]
        assert body["priority"] == (10 if urgent else 1)
        assert body["title"] == title and "hook" not in body["message"]

        reply, request, body = sent(host, channel_server, "slack", severity)
        assert reply == "200 ok" and request.path == SECRETS["slack"]
        assert body["text"].startswith(word + title)
        assert [b["type"] for b in body["blocks"]] == ["header", "section",
                                                       "context"]
        assert body["blocks"][0]["text"] == {"type": "plain_text",
                                             "text": word + title}

        reply, request, body = sent(host, channel_server, "discord", severity)
        assert reply == "204" and request.path == SECRETS["discord"]
        assert body["content"] == word + title
        assert body["embeds"][0]["title"] == title
        assert body["embeds"][0]["color"] == (0xE74C3C if urgent else 0x95A5A6)
        assert body["allowed_mentions"] == {"parse": []}

        reply, request, body = sent(host, channel_server, "teams", severity)
        assert reply == "202" and request.path == SECRETS["teams"]
        assert body["type"] == "message"
        card = body["attachments"][0]
        assert card["contentType"] == "application/vnd.microsoft.card.adaptive"
        assert card["content"]["type"] == "AdaptiveCard"
        assert card["content"]["body"][0]["text"] == word + title

        reply, request, body = sent(host, channel_server, "telegram", severity)
        assert reply.startswith('200 {"ok":true')
        assert request.path == "/tg/bot%s/sendMessage" % SECRETS["bot"]
        assert body["chat_id"] == -1001
        assert body["text"].startswith(word + title + "\n\n")
        assert body["disable_notification"] is (not urgent)

        reply, request, body = sent(host, channel_server, "pushover", severity)
        assert reply == '200 {"status":1,"request":"5d4a0c3e"}'
        assert request.path == "/po/1/messages.json"
        assert (request.headers["content-type"] ==
                "application/x-www-form-urlencoded")
        form = dict(urllib.parse.parse_qsl(body, strict_parsing=True))
        assert form["token"] == SECRETS["app"]
        assert form["user"] == SECRETS["user"]
        assert form["title"] == title
        if urgent:
            assert (form["priority"], form["retry"], form["expire"]) == (
                "2", "60", "3600")
        else:
            assert form["priority"] == "-1" and "retry" not in form
    state.assert_no_clear_secret(host, SECRETS.values())


def test_failures_of_the_service_are_clear_err_msg(host, channel_server, tls):
    store_all(host, channel_server, tls)
    cases = [
        (429, b'{"error":"slow down"}', {"Retry-After": "30"},
         '429 {"error":"slow down"} (retry after 30 s)'),
        (500, b"Internal Server Error", {}, "500 Internal Server Error"),
        (401, b'{"message":"invalid token"}', {},
         "the token or address is refused"),
        (404, b"Unknown Webhook", {}, "404 Unknown Webhook"),
    ]
    for status, body, headers, expected in cases:
        channel_server.answer(SECRETS["discord"], status, body, headers)
        code, data = error(host, TARGETS, "test", {"name": "discord"})
        assert code == 4630, data
        assert expected in data["err_msg"], data
        assert "the service answered %d" % status in data["err_msg"]
        assert "DiscordSecret2" not in data["err_msg"]
    # No server at all: the address shown by its host alone.
    ok(host, TARGETS, "set", {"target": {
        "name": "gone", "kind": "slack",
        "settings": {"url": "https://127.0.0.1:9/s/SlackSecret1"}}})
    code, data = error(host, TARGETS, "test", {"name": "gone"})
    assert code == 4630
    assert data["err_msg"].startswith(
        "connect failed: https://127.0.0.1:9/\u2026: "), data
    # A server whose certificate the target's CA did not sign is refused.
    ok(host, TARGETS, "set", {"target": {
        "name": "stranger", "kind": "gotify",
        "settings": {"url": channel_server.url + "/gotify",
                     "token": "GotifyToken7"}}})
    code, data = error(host, TARGETS, "test", {"name": "stranger"})
    assert code == 4630 and data["err_msg"].startswith("connect failed: ")
    lines = state.settled_log_lines(host)
    assert any("Targets/test not sent: send failed: the service answered 404"
               in line for line in lines)
    state.assert_no_clear_secret(host, SECRETS.values())


def test_the_stored_form_the_list_and_the_records(host, channel_server, tls):
    first = state.last_event_id(host)
    store_all(host, channel_server, tls)
    listed = ok(host, TARGETS, "list")
    by_name = {t["name"]: t for t in listed["targets"]}
    assert list(by_name) == ["hook", "ntfy", "gotify", "slack", "discord",
                             "teams", "telegram", "pushover"]
    assert by_name["pushover"]["secrets_set"] == ["user_key", "app_token"]
    assert by_name["hook"]["secrets_set"] == ["secret",
                                              "headers.Authorization"]
    assert by_name["hook"]["settings"]["headers"] == {"Authorization": "",
                                                      "X-Team": "storage"}
    assert by_name["pushover"]["settings"]["user_key"] == ""
    assert by_name["slack"]["settings"]["url"] == ""
    assert by_name["gotify"]["settings"]["url"] == channel_server.url + \
        "/gotify"
    answered = json.dumps(listed)
    for secret in SECRETS.values():
        assert secret.strip("/").split("/")[-1] not in answered
    assert by_name["hook"]["health"] == {"last_success": None,
                                         "failing_since": None,
                                         "last_reply": None}
    # A CA given as PEM text is kept as a file the target names.
    ca_file = by_name["ntfy"]["settings"]["ca_file"]
    assert pathlib.Path(ca_file).read_text() == \
        pathlib.Path(tls.ca_file).read_text()
    stored = json.loads(host.device_path(
        "/etc/nivo/notify_rules.json").read_text())
    assert [t["name"] for t in stored["targets"]] == list(by_name)
    assert stored["targets"][3]["settings"]["url"].startswith("v1:")
    assert stored["targets"][0]["settings"]["headers"][
        "Authorization"].startswith("v1:")

    rows = [r for r in state.events(host, first) if r.code == TARGETS_CHANGED]
    assert [(r.text1, r.text2, r.text3) for r in rows] == [
        ('stored "%s"' % name, name, "stored") for name in by_name]

    # Saved again as listed, the webhook keeps sending its credential.
    hook = {k: by_name["hook"][k] for k in ("name", "kind", "settings")}
    ok(host, TARGETS, "set", {"target": hook})
    _, request, _ = sent(host, channel_server, "hook", "info")
    assert request.headers["authorization"] == SECRETS["hook_auth"]

    # A stale revision changes nothing; a rule keeps its target.
    revision = listed["revision"]
    ok(host, RULES, "set", {"rule": {"name": "pager", "targets": ["slack"],
                                     "fallback": "pushover"}})
    code, data = error(host, TARGETS, "remove", {"name": "pushover"})
    assert code == 4600
    assert data == {"reason": 'the target is used by the rule "pager"'}
    ok(host, RULES, "remove", {"name": "pager"})
    after = ok(host, TARGETS, "remove", {"name": "pushover",
                                         "revision": revision})
    assert "pushover" not in [t["name"] for t in after["targets"]]
    code, data = error(host, TARGETS, "remove", {"name": "slack",
                                                 "revision": revision})
    assert code == 4602 and data == {"revision": after["revision"]}
    code, data = error(host, TARGETS, "set", {"target": {
        "name": "x", "kind": "ntfy", "settings": {
            "url": channel_server.url, "topic": "nas",
            "ca_cert": "-----BEGIN CERTIFICATE-----\nnot one\n"
                       "-----END CERTIFICATE-----\n"}}})
    assert code == 4600 and data["param"] == "target.settings.ca_cert"
    state.assert_no_clear_secret(host, SECRETS.values())
