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
    # Long enough to outlast a slow send; still within the renewal margin.
    oauth_provider.access_lifetime = 60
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


def wait_for_state(device, wanted, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        status = device.status()
        if status["state"] != "pending":
            assert status["state"] == wanted, status
            return status
        time.sleep(0.2)
    raise AssertionError("still pending: %r" % device.status())


def test_microsoft_device_sign_in_polls_until_approved(device):
    device.provider.client_secret = None  # a public client
    device.provider.slow_down_polls = 1
    started = device.start("microsoft", tenant="contoso.example",
                           user="ops@contoso.example")
    assert started["success"] is True, started
    data = started["data"]
    assert data["flow"] == "device"
    assert data["verification_uri"] == device.provider.url + "/device"
    assert data["interval"] == 1 and data["expires_in"] == 60
    assert device.status()["state"] == "pending"
    time.sleep(1.5)  # a poll or two answered authorization_pending
    device.provider.approve(data["user_code"])
    status = wait_for_state(device, "signed_in")
    assert status["provider"] == "microsoft"
    assert status["account"] == "ops@contoso.example"
    assert set(device.provider.tenants) == {"contoso.example"}
    assert device.provider.scopes == [
        "https://outlook.office.com/SMTP.Send offline_access"]

    sent = device.send_test()
    assert sent["success"] is True, sent
    assert device.smtp.messages[0].login == "ops@contoso.example"


def tampered(url, name, value):
    head, query = url.split("?", 1)
    parts = [p if not p.startswith(name + "=") else name + "=" + value
             for p in query.split("&")]
    return head + "?" + "&".join(parts)


@pytest.mark.parametrize("case", [
    "wrong state", "wrong verifier", "denied consent", "expired device code",
    "denied device code"])
def test_a_failed_sign_in_says_why_and_stores_nothing(device, case):
    files_before = {p: device.host.device_path(p).read_bytes()
                    for p in (INFO, SMTP_CONF)}
    if case == "expired device code":
        device.provider.device_expires_in = 2
    if "device" in case:
        started = device.start("microsoft")
        assert started["success"] is True, started
        if case == "denied device code":
            device.provider.deny(started["data"]["user_code"])
        status = wait_for_state(device, "failed")
        message = status["err_msg"]
    else:
        started = device.start("google")
        url = started["data"]["authorize_url"]
        if case == "wrong verifier":
            # The code is then bound to a challenge of someone else's verifier.
            url = tampered(url, "code_challenge", "A" * 43)
        ended_on = device.provider.follow(
            url, consent=(case != "denied consent"))
        if case == "wrong state":
            ended_on = tampered(ended_on, "state", "forged")
        finished = device.call(OAUTH, "finish", {"redirect_url": ended_on})
        assert finished["success"] is False
        message = finished["error"]["data"]["err_msg"]
        status = device.status()
        assert status["state"] == "failed"
        assert status["err_msg"] == message
    expected = {"wrong state": "state differs",
                "wrong verifier": "PKCE verification failed",
                "denied consent": "declined",
                "expired device code": "expired",
                "denied device code": "declined"}[case]
    assert expected in message
    assert "access_token" not in device.provider.grants
    for path, before in files_before.items():
        assert device.host.device_path(path).read_bytes() == before, path
    assert device.stored(SMTP_CONF, "smtp_refresh_token") is None
    assert device.ok(CONF, "get")["enable_oauth"] is False
    # The provider issued no token the device could have kept.
    assert not [t for t in device.provider.issued_secrets()
                if t.startswith(("at-", "rt-"))]


def signed_in(device, lifetime=60):
    """Signed in with Google; tokens live `lifetime` seconds, by default
    within the renewal margin, so that every send refreshes first."""
    device.provider.access_lifetime = lifetime
    finished = device.sign_in_google()
    assert finished["success"] is True, finished
    return device


def test_each_send_refreshes_an_expiring_token_and_stores_the_rotation(device):
    signed_in(device)
    first_refresh = device.stored(SMTP_CONF, "smtp_refresh_token")
    assert device.send_test()["success"] is True
    assert device.send_test()["success"] is True
    assert len(device.smtp.messages) == 2
    assert device.provider.grants.count("refresh_token") == 2
    # Rotation: the device keeps only the provider's newest refresh token.
    assert device.stored(SMTP_CONF, "smtp_refresh_token") != first_refresh
    assert len(device.provider.current_refresh_tokens()) == 1
    expires_at = int(device.stored(OAUTH_CONF, "smtp_access_expires_at"))
    assert abs(expires_at - (time.time() + 60)) < 30
    assert device.stored(OAUTH_CONF, "smtp_expire_in") == "60"


def test_a_token_the_server_refuses_is_refreshed_once_and_tried_again(device):
    signed_in(device, lifetime=3600)
    assert device.send_test()["success"] is True
    assert "refresh_token" not in device.provider.grants  # still fresh
    device.provider.expire_access_tokens()  # e.g. revoked by the provider
    assert device.send_test()["success"] is True
    assert device.provider.grants.count("refresh_token") == 1
    assert [a.success for a in device.smtp.auth_attempts] == [True, False,
                                                              True]


# A lifetime past the signed 64-bit range, as a broken provider may send it.
HUGE = 2**64 - 1
A_YEAR = 365 * 24 * 3600


@pytest.mark.parametrize("answer", ["device code", "code grant", "refresh"])
def test_a_lifetime_past_any_integer_is_taken_as_none_given(device, answer):
    if answer == "device code":
        device.provider.device_expires_in = HUGE
        device.provider.device_interval = HUGE
        started = device.start("microsoft")
        assert started["success"] is True, started
        assert 1 <= started["data"]["expires_in"] <= A_YEAR
        assert 1 <= started["data"]["interval"] <= A_YEAR
        return
    if answer == "code grant":
        signed_in(device, lifetime=HUGE)
    else:
        signed_in(device, lifetime=60)  # the send refreshes first
        device.provider.access_lifetime = HUGE
    status = device.status()
    assert status["state"] == "signed_in", status
    sent = device.send_test()
    assert sent["success"] is True, sent
    expires_at = int(device.stored(OAUTH_CONF, "smtp_access_expires_at"))
    assert time.time() < expires_at <= time.time() + A_YEAR


# Nested deeper than a JSON reader goes, as a broken provider may answer.
DEEP_JSON = b"[" * 5000 + b"]" * 5000


@pytest.mark.parametrize("answer", ["code grant", "device poll", "refresh"])
def test_a_token_answer_nested_too_deeply_fails_only_that_sign_in(device,
                                                                   answer):
    if answer == "refresh":
        signed_in(device, lifetime=60)  # the send refreshes first
    device.provider.token_answer_body = DEEP_JSON
    if answer == "code grant":
        finished = device.sign_in_google()
        assert finished["error"]["code"] == 4601, finished
        assert device.status()["state"] == "failed"
    elif answer == "device poll":
        started = device.start("microsoft")
        assert started["success"] is True, started
        assert "no usable access token" in wait_for_state(
            device, "failed")["err_msg"]
    else:
        # The refresh fails, and the cached token still works.
        assert device.send_test()["success"] is True
        device.provider.expire_access_tokens()
        failed = device.send_test()
        assert failed["success"] is False
        assert failed["error"]["data"]["err_msg"].startswith(
            "login failed: the OAuth provider did not refresh the access "
            "token"), failed
    assert device.host.proc.poll() is None  # the host carries on
    assert device.call(CONF, "get")["success"] is True


def test_a_provider_that_is_down_fails_the_send_only_without_a_token(device):
    signed_in(device, lifetime=60)  # valid, but within the renewal margin
    device.provider.token_outage = 503
    assert device.send_test()["success"] is True  # the cached token still works
    device.provider.expire_access_tokens()
    failed = device.send_test()
    assert failed["success"] is False
    assert failed["error"]["data"]["err_msg"] == (
        "login failed: the OAuth provider did not refresh the access token: "
        "HTTP 503 (temporarily_unavailable)")
    assert device.status()["state"] == "signed_in"  # nothing to sign in again
    device.provider.token_outage = None
    assert device.send_test()["success"] is True


def test_two_senders_at_once_refresh_once(device, host_factory):
    """Two hosts on one state root: the refresh lock spans processes."""
    import threading
    signed_in(device)
    second = Device(host_factory(root=device.host.root), device.provider,
                    device.smtp)
    device.provider.token_delay = 1.0  # both senders want a token meanwhile
    answers = []
    threads = [threading.Thread(target=lambda d=d: answers.append(
        d.send_test())) for d in (device, second)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert [a["success"] for a in answers] == [True, True], answers
    assert device.provider.grants.count("refresh_token") == 1
    assert len(device.smtp.messages) == 2


def test_a_revoked_sign_in_asks_to_sign_in_again(device):
    signed_in(device)
    device.provider.revoke_all()
    failed = device.send_test()
    assert failed["success"] is False
    assert "sign in again" in failed["error"]["data"]["err_msg"]
    status = device.status()
    assert status["state"] == "sign_in_again"
    assert "invalid_grant" in status["err_msg"]
    status_code, events = device.host.request("GET", "/webapi/events?limit=5",
                                              headers={"Authorization":
                                                       "Bearer " +
                                                       device.host.token})[::2]
    assert b"OAuth" in events
    # Until a new sign-in nothing asks the provider again.
    grants = list(device.provider.grants)
    assert device.send_test()["success"] is False
    assert device.provider.grants == grants
    assert not device.smtp.messages

    # Tokens stored by any writer end the mark: it names the refused one.
    conf = device.ok(CONF, "get")
    device.ok(CONF, "set", {
        "enable_mail": True, "smtp_info": conf["smtp_info"],
        "mail": [RECIPIENT], "send_welcome_mail": False, "enable_oauth": True,
        "smtp_oauth": {"refresh_token": "rt-typed-by-hand",
                       "expires_in": "3600"}})
    assert device.status()["state"] == "signed_in"

    assert device.sign_in_google()["success"] is True
    assert device.status()["state"] == "signed_in"
    assert device.send_test()["success"] is True


def test_switching_off_google_revokes_the_refresh_token(device):
    # Without OAuth on, switching off leaves a password login alone.
    device.ok("NIVO.Core.Notification.Mail.Auth", "set", {
        "smtp_auth": {"enable": True, "user": "u", "pass": "p"}})
    assert device.ok(OAUTH, "cancel", {"sign_out": True})["state"] == "off"
    assert device.ok(CONF, "get")["smtp_auth"]["enable"] is True
    signed_in(device)
    [refresh] = device.provider.current_refresh_tokens()
    answer = device.ok(OAUTH, "cancel", {"sign_out": True})
    assert answer["state"] == "off"
    assert answer["revoked"] is True
    assert "revoke_at" not in answer
    # Given back once: the mail module finds no token left to send again.
    assert device.provider.revocations == [refresh]
    assert device.provider.current_refresh_tokens() == []
    conf = device.ok(CONF, "get")
    assert conf["enable_oauth"] is False
    assert conf["smtp_info"]["server"] == device.smtp.host


@pytest.mark.parametrize("failure,reason", [
    ("unreachable", "127.0.0.1"),
    ("refused", "HTTP 400 (invalid_token)"),
])
def test_a_google_token_the_provider_does_not_take_back_is_said_so(
        device, failure, reason):
    signed_in(device)
    stored = {key: device.stored(name, key) for name, key in
              [(SMTP_CONF, "smtp_refresh_token"),
               (OAUTH_CONF, "smtp_access_token")]}
    if failure == "unreachable":
        device.host.write_conf(SMTP_CONF, "oauth_revoke_url",
                               "https://127.0.0.1:1/o/oauth2/revoke")
    else:
        device.provider.revoke_all()
    answer = device.ok(OAUTH, "cancel", {"sign_out": True})
    assert answer["state"] == "off"
    assert answer["revoked"] is False
    assert reason in answer["revoke_error"]
    assert answer["revoke_at"] == "https://myaccount.google.com/permissions"
    # The device forgets the grant all the same, and the mail module does
    # not try a second time.
    assert len(device.provider.revocations) == (failure == "refused")
    for name, key in [(SMTP_CONF, "smtp_refresh_token"),
                      (OAUTH_CONF, "smtp_access_token")]:
        assert device.stored(name, key) != stored[key], key
    assert device.ok(CONF, "get")["enable_oauth"] is False
    [line] = [l for l in device.host.log_lines() if "token back" in l]
    assert reason in line and "removed from the device" in line


def test_switching_off_microsoft_removes_the_tokens(device):
    device.provider.client_secret = None
    started = device.start("microsoft")
    device.provider.approve(started["data"]["user_code"])
    wait_for_state(device, "signed_in")
    sealed = device.stored(SMTP_CONF, "smtp_refresh_token")
    answer = device.ok(OAUTH, "cancel", {"sign_out": True})
    assert answer["state"] == "off"
    assert "account.live.com" in answer["revoke_at"]
    assert device.provider.revocations == []
    assert device.stored(SMTP_CONF, "smtp_refresh_token") != sealed
    assert device.stored(OAUTH_CONF, "smtp_expire_in") == ""
    assert not [l for l in device.host.log_lines() if "revoke" in l.lower()]
    assert device.ok(CONF, "get")["enable_oauth"] is False


def test_signing_in_while_notifications_are_off_stores_the_login(device):
    device.ok(CONF, "set", {"enable_mail": False})
    assert device.sign_in_google()["success"] is True
    conf = device.ok(CONF, "get")
    assert conf["enable_mail"] is False
    assert conf["enable_oauth"] is True
    assert conf["smtp_auth"]["user"] == device.provider.account
    assert device.status()["state"] == "signed_in"
    # The stored login is the fresh token: a test mail goes out with it.
    assert device.send_test()["success"] is True


@pytest.mark.parametrize("params,reason", [
    ({"provider": "yahoo"}, "provider must be"),
    ({"provider": "google", "client_id": ""}, "client_id"),
    ({"provider": "microsoft", "tenant": "common/../evil?x="}, "tenant"),
    ({"provider": "google", "user": "not an address"}, "user"),
    ({"provider": "google", "redirect_uri": "http://evil.example/"},
     "redirect address"),
    ({"provider": "custom", "scope": "mail", "authorize_url":
      "https://127.0.0.1:1/a", "token_url": "http://127.0.0.1:1/t"},
     "https"),
    ({"provider": "custom", "token_url": "https://127.0.0.1:1/t"}, "scope"),
    ({"provider": "google", "client_secret": "a\nb"}, "client_secret"),
])
def test_start_refuses_bad_parameters_before_any_request(device, params,
                                                         reason):
    params = dict(params)
    params.setdefault("client_id", device.provider.client_id)
    answer = device.call(OAUTH, "start", params)
    assert answer["success"] is False
    assert answer["error"]["code"] == 4600
    assert reason in answer["error"]["data"]["err_msg"]
    assert device.provider.grants == [] and device.provider.scopes == []
    assert device.status()["state"] == "off"


@pytest.mark.parametrize("provider", ["google", "microsoft"])
def test_start_with_unreadable_settings_is_no_parameter_refusal(host,
                                                                provider):
    # A folder where the SMTP settings file belongs: it cannot be read.
    path = host.device_path(SMTP_CONF)
    path.parent.mkdir(parents=True, exist_ok=True)
    if path.exists():
        path.unlink()
    path.mkdir()
    status, answer = host.call(OAUTH, "start",
                               {"provider": provider, "client_id": "id"})
    assert status == 200, answer
    assert answer["success"] is False
    assert answer["error"]["code"] == 4601
    assert answer["error"]["data"]["err_msg"] == (
        "cannot read the SMTP settings file")


def test_a_plain_switch_off_removes_a_microsoft_token_and_never_sends_it(
        device):
    # The page's Save with OAuth switched off is a plain Conf / set.
    device.provider.client_secret = None
    started = device.start("microsoft")
    device.provider.approve(started["data"]["user_code"])
    wait_for_state(device, "signed_in")
    assert device.stored(SMTP_CONF, "smtp_refresh_token") != ""
    assert device.stored(OAUTH_CONF, "smtp_access_token") != ""
    conf = device.ok(CONF, "get")
    device.ok(CONF, "set", {
        "enable_mail": True, "smtp_info": conf["smtp_info"],
        "mail": [RECIPIENT], "send_welcome_mail": False,
        "smtp_auth": {"enable": False}})
    assert device.ok(CONF, "get")["enable_oauth"] is False
    assert device.provider.revocations == []
    assert not [l for l in device.host.log_lines() if "revoke" in l.lower()]
    for name, key in [(SMTP_CONF, "smtp_refresh_token"),
                      (OAUTH_CONF, "smtp_access_token"),
                      (OAUTH_CONF, "smtp_expire_in")]:
        assert device.stored(name, key) == "", key
    assert device.stored(SMTP_CONF, "oauth_provider") == "microsoft"
    assert device.status()["state"] == "off"
