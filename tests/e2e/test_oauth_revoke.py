"""OAuth login through Conf/set: keeping the tokens and giving back the
refresh token to the provider when OAuth is switched off.

The provider is a local HTTPS endpoint (support/revoke.py) that trusts only
the test CA; the module is pointed at it through its SMTP settings file.
"""
import copy
import re
import urllib.parse

import pytest

from support import state

CONF = "NIVO.Core.Notification.Mail.Conf"
AUTH = "NIVO.Core.Notification.Mail.Auth"

REFRESH_TOKEN = "1//rt-Secret-4f0c2b9d7e61a3"
ACCESS_TOKEN = "ya29.at-Secret-88d1c0e5b2"
# 1.5 kB, with the bytes that form encoding has to carry.
LONG_TOKEN = "1//rt-Long+a&b=c%d/" + "".join("%04x" % i for i in range(372))
REPLACEMENT_TOKEN = "1//rt-Replacement-9a0e6f"
PASSWORD = "pw-OAuth-31b7c2"
USER = "nas@example.com"
SECRETS = (REFRESH_TOKEN, ACCESS_TOKEN, LONG_TOKEN, REPLACEMENT_TOKEN,
           PASSWORD)

OK = (200, {"success": True, "data": None})
BAD_PARAMETER = (200, {"success": False,
                       "error": {"code": 4600, "data": None}})

MAIL_ON = {
    "enable_mail": True,
    "smtp_info": {"server": "smtp.gmail.example", "port": 587, "ssl": True},
    "mail": ["ops@example.com"],
    "send_welcome_mail": True,
    "subject_prefix": "[nas]",
}


def oauth_on(refresh_token=REFRESH_TOKEN, expires_in="3599"):
    params = dict(copy.deepcopy(MAIL_ON), enable_oauth=True,
                  smtp_auth={"enable": True, "user": USER,
                             "pass": ACCESS_TOKEN})
    if refresh_token is not None:
        params["smtp_oauth"] = {"refresh_token": refresh_token,
                                "expires_in": expires_in}
    return params


def oauth_off():
    """Mail off and OAuth off: every write of the call changes a value."""
    return {"enable_mail": False, "enable_oauth": False}


def form_body(token):
    """The revocation body: the token form-encoded ("/" as %2F)."""
    return b"token=" + urllib.parse.quote(token, safe="").encode()


def conf_set(host, params, **kwargs):
    return host.call(CONF, "set", params, **kwargs)


def conf_get(host):
    status, body = host.call(CONF, "get")
    assert status == 200 and body["success"], body
    return body["data"]


def revocation_lines(host):
    return [line for line in state.settled_log_lines(host)
            if "curl" in line or "Error httpCode" in line
            or "NLIBCryptSzDecrypt" in line or "NLIBCFileGetKeyValue" in line
            or "Failed to revoke token." in line]


@pytest.fixture(autouse=True)
def no_clear_token(host):
    yield
    state.assert_no_clear_secret(host, SECRETS)


@pytest.fixture
def oauth_host(host, revoke):
    """A host in OAuth mode with REFRESH_TOKEN stored, aimed at `revoke`."""
    revoke.configure(host)
    assert conf_set(host, oauth_on()) == OK
    assert revoke.requests == []
    return host


def test_oauth_on_keeps_both_tokens_encrypted(oauth_host, revoke):
    smtp = state.read_conf(oauth_host, state.SMTP_CONF)
    oauth = state.read_conf(oauth_host, state.OAUTH_CONF)
    assert state.decrypt(oauth_host, smtp["smtp_refresh_token"]) == (
        REFRESH_TOKEN)
    assert state.decrypt(oauth_host, oauth["smtp_access_token"]) == (
        ACCESS_TOKEN)
    assert oauth["smtp_expire_in"] == "3599"
    assert state.mail_record(oauth_host)["auth_type"] == 2
    got = conf_get(oauth_host)
    assert got["enable_oauth"] is True
    assert got["smtp_auth"] == {"enable": True, "user": USER}
    # Sending OAuth again while it is on never gives a token back.
    assert conf_set(oauth_host, oauth_on()) == OK
    assert revoke.requests == []


def test_oauth_on_without_tokens_writes_no_token_file(host, revoke):
    revoke.configure(host)
    smtp_file = str(host.device_path(state.SMTP_CONF).relative_to(host.root))
    smtp_before = state.snapshot(host)[smtp_file]

    assert conf_set(host, oauth_on(refresh_token=None)) == OK

    assert state.mail_record(host)["auth_type"] == 2
    assert conf_get(host)["enable_oauth"] is True
    assert state.snapshot(host)[smtp_file] == smtp_before
    assert not host.device_path(state.OAUTH_CONF).exists()
    assert revoke.requests == []


def test_switching_oauth_off_revokes_the_stored_token_first(oauth_host,
                                                           revoke):
    revoke.on_request = lambda _: state.read_conf(oauth_host,
                                                  state.SYSTEM_CONF)
    before = state.last_event_id(oauth_host)

    assert conf_set(oauth_host, oauth_off()) == OK

    [sent] = revoke.requests
    assert (sent.method, sent.path) == ("POST", "/o/oauth2/revoke")
    assert sent.headers["content-type"] == "application/x-www-form-urlencoded"
    assert sent.body == form_body(REFRESH_TOKEN)
    assert "authorization" not in sent.headers
    # When the POST arrived the call had written nothing else yet.
    at_post = sent.snapshot
    assert (at_post["smtp_mail_enabled"], at_post["sendnewusermail"],
            at_post["smtp_oauth"]) == ("yes", "yes", "yes")
    assert at_post["smtp_server"] == "smtp.gmail.example"
    assert revocation_lines(oauth_host) == []
    # Turning OAuth off is no authentication row: smtp_auth was not sent.
    assert [code for code, _ in state.codes_and_texts(
        state.events(oauth_host, before))] == [state.SERVER_CHANGED,
                                               state.MAIL1_CHANGED]
    # Mail off keeps the credentials: the stored OAuth login becomes a
    # password login; the refresh token itself stays stored.
    stored = state.mail_record(oauth_host)
    assert (stored["auth_type"], stored["user"], stored["pass"]) == (
        1, USER, ACCESS_TOKEN)
    conf = state.read_conf(oauth_host, state.SYSTEM_CONF)
    assert (conf["smtp_mail_enabled"], conf["sendnewusermail"],
            conf["smtp_oauth"]) == ("no", "no", "no")
    assert state.decrypt(oauth_host, state.read_conf(
        oauth_host, state.SMTP_CONF)["smtp_refresh_token"]) == REFRESH_TOKEN
    assert conf_get(oauth_host)["enable_oauth"] is False

    # OAuth is off now: a further call has nothing to give back.
    assert conf_set(oauth_host, oauth_off()) == OK
    assert len(revoke.requests) == 1


def test_auth_set_off_leaves_oauth_on_until_conf_set_revokes(oauth_host,
                                                             revoke):
    assert oauth_host.call(AUTH, "set", {"smtp_auth": {"enable": False}}) == OK

    # Only Conf/set switches OAuth off, so the token is still to be revoked.
    assert state.mail_record(oauth_host)["auth_type"] == 2
    assert conf_get(oauth_host)["enable_oauth"] is True
    assert revoke.requests == []

    assert conf_set(oauth_host, {"enable_mail": False}) == OK

    assert [r.body for r in revoke.requests] == [
        form_body(REFRESH_TOKEN)]
    assert conf_get(oauth_host)["enable_oauth"] is False
    assert state.read_conf(oauth_host, state.SYSTEM_CONF)["smtp_oauth"] == "no"


@pytest.mark.parametrize("smtp_auth", [
    {"enable": True, "user": USER, "pass": PASSWORD}, None,
], ids=["new-password", "auth-not-sent"])
def test_oauth_absent_with_mail_on_also_revokes(oauth_host, revoke,
                                                smtp_auth):
    params = copy.deepcopy(MAIL_ON)
    if smtp_auth:
        params["smtp_auth"] = smtp_auth
    before = state.last_event_id(oauth_host)

    assert conf_set(oauth_host, params) == OK

    assert [r.body for r in revoke.requests] == [
        form_body(REFRESH_TOKEN)]
    stored = state.mail_record(oauth_host)
    expected_pass = PASSWORD if smtp_auth else ACCESS_TOKEN
    assert (stored["auth_type"], stored["user"], stored["pass"]) == (
        1, USER, expected_pass)
    # Authentication rows follow the request's smtp_auth, not auth_type.
    rows = state.codes_and_texts(state.events(oauth_host, before))
    assert rows == ([(state.AUTH_ON, ""), (state.LOGIN_NAME, USER)]
                    if smtp_auth else [])


def answer_400(host, revoke, pki, closed_url):
    revoke.status = 400


def point_at_closed_port(host, revoke, pki, closed_url):
    revoke.configure(host, url=closed_url)


def trust_another_ca(host, revoke, pki, closed_url):
    # The endpoint's certificate is signed by a CA the module does not
    # trust: the token must not be handed over.
    host.write_conf(state.SMTP_CONF, "oauth_ca_file", pki.ca_file)


def store_undecryptable_token(host, revoke, pki, closed_url):
    host.write_conf(state.SMTP_CONF, "smtp_refresh_token",
                    "v1:dGFtcGVyZWQtdGV4dC1vZi1hLXRva2Vu")


def make_token_file_unreadable(host, revoke, pki, closed_url):
    state.block_file(host, state.SMTP_CONF)


# (setup(host, revoke, foreign PKI, closed URL), the revocation's log line,
#  POSTs that reach the endpoint)
FAILURES = {
    "status-400": (answer_400, "Error httpCode: 400", 1),
    "unreachable": (point_at_closed_port, "Failed to exec curl command", 0),
    "untrusted-certificate": (trust_another_ca,
                              "Failed to exec curl command", 0),
    "undecryptable-token": (store_undecryptable_token,
                            "NLIBCryptSzDecrypt failed.", 0),
    "unreadable-token-file": (make_token_file_unreadable,
                              "NLIBCFileGetKeyValue.", 0),
}


@pytest.mark.parametrize("failure", list(FAILURES))
def test_failed_revocation_is_logged_and_the_set_succeeds(
        oauth_host, revoke, unreachable_url, untrusted_tls, failure):
    setup, expected, posts = FAILURES[failure]
    setup(oauth_host, revoke, untrusted_tls, unreachable_url)
    stored = state.read_conf(oauth_host, state.SMTP_CONF)

    assert conf_set(oauth_host, oauth_off()) == OK

    assert_revocation_failed(oauth_host, expected)
    assert len(revoke.requests) == posts
    # The token stays stored whatever the outcome.
    if stored:
        assert state.read_conf(oauth_host, state.SMTP_CONF)[
            "smtp_refresh_token"] == stored["smtp_refresh_token"]


def test_stalled_endpoint_is_given_up_and_the_set_succeeds(oauth_host,
                                                          revoke):
    revoke.stall = True
    oauth_host.write_conf(state.SMTP_CONF, "oauth_connect_timeout", "1")
    oauth_host.write_conf(state.SMTP_CONF, "oauth_timeout", "1")

    # The client's timeout is a safety bound well above the module's limit
    # on the exchange; an unbounded wait fails the call here.
    assert conf_set(oauth_host, oauth_off(), timeout=30) == OK

    assert len(revoke.requests) == 1
    assert_revocation_failed(oauth_host, "Failed to exec curl command")


def assert_revocation_failed(host, expected):
    lines = revocation_lines(host)
    assert len(lines) == 2, lines
    assert expected in lines[0] and "mail_lib:" in lines[0]
    if expected.startswith("NLIBC"):
        assert re.search(state.LIB_ERROR, lines[0]), lines[0]
    assert "Failed to revoke token." in lines[1]
    # The rest of the call went through as if the provider had answered.
    stored = state.mail_record(host)
    assert (stored["auth_type"], stored["server"]) == (1, "")
    conf = state.read_conf(host, state.SYSTEM_CONF)
    assert (conf["smtp_mail_enabled"], conf["smtp_oauth"]) == ("no", "no")


@pytest.mark.parametrize("stored_token", [None, ""],
                         ids=["no-token-stored", "empty-token-stored"])
def test_nothing_to_revoke_sends_nothing(host, revoke, stored_token):
    revoke.configure(host)
    assert conf_set(host, oauth_on(refresh_token=stored_token)) == OK

    assert conf_set(host, oauth_off()) == OK

    assert revoke.requests == []
    assert revocation_lines(host) == []
    assert state.mail_record(host)["auth_type"] == 1


def test_long_token_is_revoked_whole_and_form_encoded(host, revoke):
    revoke.configure(host)
    assert len(LONG_TOKEN) >= 1500
    assert conf_set(host, oauth_on(refresh_token=LONG_TOKEN)) == OK
    assert state.decrypt(host, state.read_conf(
        host, state.SMTP_CONF)["smtp_refresh_token"]) == LONG_TOKEN

    assert conf_set(host, oauth_off()) == OK

    [sent] = revoke.requests
    assert sent.headers["content-type"] == "application/x-www-form-urlencoded"
    assert sent.body == form_body(LONG_TOKEN)
    # What a provider's form parser makes of it is the token itself.
    assert urllib.parse.parse_qs(sent.body.decode()) == {"token": [LONG_TOKEN]}
    assert revocation_lines(host) == []


def test_expiry_sent_as_a_number_is_stored_as_text(host, revoke):
    revoke.configure(host)

    assert conf_set(host, oauth_on(expires_in=3599)) == OK

    assert state.read_conf(host, state.OAUTH_CONF)["smtp_expire_in"] == "3599"


MALFORMED_OAUTH = [
    ("enable_oauth-string", {"enable_oauth": "true"},
     "Bad parameter. enable_oauth"),
    ("enable_oauth-number", {"enable_oauth": 0},
     "Bad parameter. enable_oauth"),
    ("enable_oauth-null", {"enable_oauth": None},
     "Bad parameter. enable_oauth"),
    ("smtp_oauth-string", {"smtp_oauth": REFRESH_TOKEN},
     "Bad parameter. {smtp_oauth}"),
    ("smtp_oauth-array", {"smtp_oauth": [REFRESH_TOKEN, "3599"]},
     "Bad parameter. {smtp_oauth}"),
    ("refresh_token-number", {"smtp_oauth": {"refresh_token": 17,
                                             "expires_in": "3599"}},
     "Bad parameter. {smtp_oauth}"),
    ("expires_in-fraction", {"smtp_oauth": {"refresh_token": REFRESH_TOKEN,
                                            "expires_in": 3599.5}},
     "Bad parameter. {smtp_oauth}"),
    ("expires_in-line-feed", {"smtp_oauth": {"refresh_token": REFRESH_TOKEN,
                                             "expires_in": "3599\nx=1"}},
     "Bad parameter. {smtp_oauth}"),
]


@pytest.mark.parametrize("change,message", [c[1:] for c in MALFORMED_OAUTH],
                         ids=[c[0] for c in MALFORMED_OAUTH])
def test_malformed_oauth_parameters_write_nothing(oauth_host, revoke, change,
                                                  message):
    files = state.snapshot(oauth_host)
    before = state.last_event_id(oauth_host)
    params = dict(oauth_on(refresh_token=REPLACEMENT_TOKEN), **change)

    assert conf_set(oauth_host, params) == BAD_PARAMETER

    assert "mail_lib:" in oauth_host.wait_for_log(message)
    assert state.snapshot(oauth_host) == files
    assert state.events(oauth_host, before) == []
    assert revoke.requests == []


@pytest.mark.parametrize("blocked,key,written", [
    (state.SMTP_CONF, "smtp_refresh_token", None),
    (state.OAUTH_CONF, "smtp_access_token", "smtp_refresh_token"),
], ids=["refresh-token-file", "access-token-file"])
def test_token_that_cannot_be_saved_fails_the_set(host, blocked, key,
                                                 written):
    state.block_file(host, blocked)

    assert conf_set(host, oauth_on()) == (200, {
        "success": False, "error": {"code": 4601, "data": None}})

    line = host.wait_for_log("Failed to save [%s]" % key)
    assert re.search(r"mail_lib:\d+ Failed to save \[%s\]" % key +
                     state.LIB_ERROR, line), line
    # Nothing after the failed save happened; what came before stays.
    assert not host.device_path(state.SYSTEM_CONF).exists()
    assert state.events(host) == []
    if written:
        smtp = state.read_conf(host, state.SMTP_CONF)
        assert state.decrypt(host, smtp[written]) == REFRESH_TOKEN
