"""OAuth sign-in end to end: the real host and both modules against the
local OAuth provider and the test SMTP server, which takes XOAUTH2 only for
the provider's current access token."""
import time

import pytest

OAUTH = "NIVO.Core.Notification.Mail.OAuth"
CONF = "NIVO.Core.Notification.Mail.Conf"
MAIL = "NIVO.Core.Notification.Mail"
INFO = "/etc/nivoinfo.conf"
SMTP_CONF = "/usr/nivo/etc/nivosmtp.conf"
OAUTH_CONF = "/tmp/nivosmtpoauth.conf"
RECIPIENT = "admin@example.com"


class Device:
    """The host with stored mail settings pointing at `smtp`."""

    def __init__(self, host, provider, smtp):
        self.host, self.provider, self.smtp = host, provider, smtp

    def call(self, api, method, params=None):
        status, answer = self.host.call(api, method, params or {})
        assert status == 200, answer
        return answer

    def ok(self, api, method, params=None):
        answer = self.call(api, method, params)
        assert answer["success"] is True, answer
        return answer["data"]

    def status(self):
        return self.ok(OAUTH, "status")

    def start(self, provider="google", **params):
        params.setdefault("client_id", self.provider.client_id)
        if self.provider.client_secret is not None:
            params.setdefault("client_secret", self.provider.client_secret)
        return self.call(OAUTH, "start", dict(provider=provider, **params))

    def sign_in_google(self, **params):
        started = self.start("google", **params)
        assert started["success"] is True, started
        ended_on = self.provider.follow(started["data"]["authorize_url"])
        return self.call(OAUTH, "finish", {"redirect_url": ended_on})

    def send_test(self):
        """A test mail with the stored login (no smtp_auth in the request)."""
        return self.call(MAIL, "send_test", {
            "smtp_info": {"server": self.smtp.host, "port": self.smtp.port,
                          "ssl": True},
            "mail": [RECIPIENT]})

    def stored(self, device_path, key):
        path = self.host.device_path(device_path)
        if not path.exists():
            return None
        for line in path.read_text().splitlines():
            if line.startswith(key + "="):
                return line[len(key) + 2:-1]
        return None


@pytest.fixture
def device(host, oauth_provider, smtpd_factory, tls):
    smtp = smtpd_factory("starttls",
                         token=oauth_provider.is_current_access_token)
    oauth_provider.configure(host, "google")
    oauth_provider.configure(host, "microsoft")
    host.write_conf(SMTP_CONF, "smtp_ca_file", tls.ca_file)
    host.write_conf(SMTP_CONF, "smtp_timeout", "20")
    status, answer = host.call(CONF, "set", {
        "enable_mail": True,
        "smtp_info": {"server": smtp.host, "port": smtp.port, "ssl": True},
        "mail": [RECIPIENT], "send_welcome_mail": False,
        "sender_name": "NAS", "sender_mail": "nas@oauth.test"})
    assert (status, answer["success"]) == (200, True), answer
    return Device(host, oauth_provider, smtp)


def test_google_sign_in_stores_tokens_and_the_test_mail_goes_out(device):
    assert device.status()["state"] == "off"
    finished = device.sign_in_google()
    assert finished["success"] is True, finished
    status = device.status()
    assert status["state"] == "signed_in"
    assert status["provider"] == "google"
    assert status["account"] == device.provider.account
    assert status["access_expires_at"] >= int(time.time())
    conf = device.ok(CONF, "get")
    assert conf["enable_oauth"] is True
    assert conf["smtp_info"]["server"] == device.smtp.host

    # The provider's access tokens live seconds: the send refreshes first.
    sent = device.send_test()
    assert sent["success"] is True, sent
    [message] = device.smtp.messages
    assert message.login == device.provider.account
    [attempt] = device.smtp.auth_attempts
    assert (attempt.mechanism, attempt.success) == ("XOAUTH2", True)
    assert "refresh_token" in device.provider.grants
