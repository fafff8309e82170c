"""After a full OAuth session (a password login first, a Google sign-in with
a client secret, sends that refresh the token, a failed sign-in, switching
off, a Microsoft sign-in, a queued notification, switching off), no token, client secret or
password is anywhere in the clear: not in a file under the state root (the
settings, the event log database, the runtime folder), not in the host's
system-log lines, not in any HTTP answer."""
import json

from support.mailqueue import FAST, QUEUE, notify, wait_until
from test_oauth_signin import (CONF, OAUTH, SMTP_CONF, Device,  # noqa: F401
                               device, wait_for_state)

AUTH = "NIVO.Core.Notification.Mail.Auth"
PASSWORD = "Pa55word-for-the-old-login"


class Recording(Device):
    """A Device that keeps every answer it got, as sent over the wire."""

    answers = []

    def call(self, api, method, params=None):
        answer = super().call(api, method, params)
        self.answers.append(json.dumps(answer))
        return answer


def test_no_secret_in_the_clear_after_a_full_session(device):
    device = Recording(device.host, device.provider, device.smtp)
    provider = device.provider
    device.ok(AUTH, "set", {"smtp_auth": {"enable": True, "user": "old",
                                          "pass": PASSWORD}})
    assert device.sign_in_google()["success"] is True
    assert device.send_test()["success"] is True
    assert device.send_test()["success"] is True  # refreshed and rotated
    provider.expire_access_tokens()
    assert device.send_test()["success"] is True  # refused, refreshed, retried
    started = device.start("google")
    ended_on = provider.follow(started["data"]["authorize_url"])
    device.call(OAUTH, "finish", {"redirect_url": ended_on.replace(
        "state=", "state=x")})  # a failed sign-in along the way
    device.ok(OAUTH, "status")
    device.ok(OAUTH, "cancel", {"sign_out": True})
    started = device.start("microsoft", tenant="common")
    provider.approve(started["data"]["user_code"])
    wait_for_state(device, "signed_in")
    assert device.send_test()["success"] is True
    for key, value in FAST.items():
        device.host.write_conf(SMTP_CONF, key, value)
    assert notify(device.host, "--subject", "queued", "--body",
                  "text").returncode == 0
    wait_until(lambda: len(device.smtp.messages) == 5, what="the notification")
    device.ok(QUEUE, "list", {"limit": 10})
    device.ok(CONF, "get")
    device.ok(AUTH, "get")
    device.ok(OAUTH, "cancel", {"sign_out": True})
    status, events = device.host.request(
        "GET", "/webapi/events?limit=100",
        headers={"Authorization": "Bearer " + device.host.token})[::2]
    device.answers.append(events.decode())
    assert len(device.smtp.messages) == 5

    secrets = [s for s in provider.issued_secrets() if len(s) > 8]
    secrets += [PASSWORD]
    assert any(s.startswith("rt-") for s in secrets)
    places = {"answer %d" % i: a for i, a in enumerate(device.answers)}
    places["system log"] = "\n".join(device.host.log_lines())
    for path in device.host.root.rglob("*"):
        if path.is_file():
            places[str(path)] = path.read_bytes().decode("latin-1")
    assert any("eventlog" in p for p in places)
    found = [(secret[:6] + "...", place) for secret in secrets
             for place, text in places.items() if secret in text]
    assert found == []
