"""Auth/set through the real host and system library.

Checked on the system settings file, the store (Auth/get and the record),
the SQLite event log and the host's log; the password must never show up
in clear anywhere a user or another program could read it.
"""
import re

import pytest

from support import state

AUTH = "NIVO.Core.Notification.Mail.Auth"
CONF = "NIVO.Core.Notification.Mail.Conf"

PASSWORD = "pw-7Hq2!Zr$`\\\"x-\u00e9t\u00e9"
OTHER_PASSWORD = "pw-Other-91f3e0"
SECRETS = (PASSWORD, OTHER_PASSWORD)


@pytest.fixture(autouse=True)
def no_clear_password(host):
    yield
    state.assert_no_clear_secret(host, SECRETS)


def auth_set(host, smtp_auth, **kwargs):
    return host.call(AUTH, "set", {"smtp_auth": smtp_auth}, **kwargs)


def assert_success(answer):
    status, body = answer
    assert status == 200, body
    assert body == {"success": True, "data": None}


def test_switching_on_stores_name_and_encrypted_password(host):
    before = state.last_event_id(host)

    assert_success(auth_set(host, {"enable": True, "user": "alice",
                                   "pass": PASSWORD}))

    conf = state.read_conf(host, state.SYSTEM_CONF)
    assert conf["eventauth"] == "yes"
    assert conf["eventuser"] == "alice"
    assert conf["eventpasscrypted"] != PASSWORD
    assert state.decrypt(host, conf["eventpasscrypted"]) == PASSWORD
    assert state.codes_and_texts(state.events(host, before)) == [
        (state.AUTH_ON, ""), (state.LOGIN_NAME, "alice")]
    assert host.call(AUTH, "get") == (200, {
        "success": True,
        "data": {"smtp_auth": {"enable": True, "user": "alice"}}})
    record = state.mail_record(host)
    assert (record["auth_type"], record["user"], record["pass"]) == (
        1, "alice", PASSWORD)


@pytest.mark.parametrize("smtp_auth", [
    {"enable": False},
    {"enable": False, "user": "mallory", "pass": OTHER_PASSWORD},
], ids=["without-credentials", "credentials-ignored"])
def test_switching_off_clears_name_and_password(host, smtp_auth):
    assert_success(auth_set(host, {"enable": True, "user": "alice",
                                   "pass": PASSWORD}))
    before = state.last_event_id(host)

    assert_success(auth_set(host, smtp_auth))

    conf = state.read_conf(host, state.SYSTEM_CONF)
    assert conf["eventauth"] == "no"
    assert conf["eventuser"] == ""
    # The empty password is stored in its encrypted form, not as "".
    assert conf["eventpasscrypted"] != ""
    assert state.decrypt(host, conf["eventpasscrypted"]) == ""
    assert state.codes_and_texts(state.events(host, before)) == [
        (state.AUTH_OFF, "")]
    assert host.call(AUTH, "get") == (200, {
        "success": True,
        "data": {"smtp_auth": {"enable": False, "user": ""}}})
    record = state.mail_record(host)
    assert (record["auth_type"], record["user"], record["pass"]) == (0, "", "")


def test_same_request_twice_logs_the_state_both_times(host):
    request = {"enable": True, "user": "alice", "pass": PASSWORD}
    before = state.last_event_id(host)

    assert_success(auth_set(host, request))
    assert_success(auth_set(host, request))

    assert state.codes_and_texts(state.events(host, before)) == [
        (state.AUTH_ON, ""), (state.LOGIN_NAME, "alice"),
        (state.AUTH_ON, ""), (state.LOGIN_NAME, "alice")]


def test_login_name_round_trips_byte_for_byte(host):
    # Quotes, backslashes and shell characters must come back unchanged
    # from the settings file, and the file must still parse afterwards.
    name = "o\"brien\\$(id)`x` \u00e9t\u00e9"

    assert_success(auth_set(host, {"enable": True, "user": name,
                                   "pass": PASSWORD}))

    assert state.read_conf(host, state.SYSTEM_CONF)["eventuser"] == name
    assert host.call(AUTH, "get")[1]["data"]["smtp_auth"]["user"] == name
    assert state.events(host)[-1].text1 == name


def test_longest_credentials_are_accepted(host):
    user, password = "u" * 256, "p" * 255 + "!"

    assert_success(auth_set(host, {"enable": True, "user": user,
                                   "pass": password}))

    conf = state.read_conf(host, state.SYSTEM_CONF)
    assert conf["eventuser"] == user
    assert state.decrypt(host, conf["eventpasscrypted"]) == password


def test_form_encoded_request_is_the_same_call(host):
    assert_success(auth_set(host, {"enable": True, "user": "bob",
                                   "pass": PASSWORD}, form=True))

    conf = state.read_conf(host, state.SYSTEM_CONF)
    assert (conf["eventauth"], conf["eventuser"]) == ("yes", "bob")
    assert state.decrypt(host, conf["eventpasscrypted"]) == PASSWORD


@pytest.mark.parametrize("password", [
    "pw-Tab\t-3e7a", "pw-Ctl\u0001-3e7a", "pw-Del\u007f-3e7a",
], ids=["tab", "0x01", "DEL"])
def test_control_byte_password_survives_later_conf_sets(host, password):
    assert_success(auth_set(host, {"enable": True, "user": "alice",
                                   "pass": password}))

    # Conf/set keeps the stored password: the store must take it back.
    assert_success(host.call(CONF, "set", {"enable_mail": False}))

    record = state.mail_record(host)
    assert (record["auth_type"], record["user"], record["pass"]) == (
        1, "alice", password)
    conf = state.read_conf(host, state.SYSTEM_CONF)
    assert (conf["smtp_mail_enabled"], conf["sendnewusermail"]) == ("no", "no")
    assert state.decrypt(host, conf["eventpasscrypted"]) == password
    state.assert_no_clear_secret(host, (password,))


def with_auth(smtp_auth):
    return {"smtp_auth": smtp_auth}


REJECTED = [
    ("no-smtp_auth", {}, "Bad parameter. {smtp_auth}"),
    ("string", with_auth("yes"), "Bad parameter. {smtp_auth}"),
    ("null", with_auth(None), "Bad parameter. {smtp_auth}"),
    ("no-enable", with_auth({"user": "eve", "pass": OTHER_PASSWORD}),
     "Bad parameter. {smtp_auth}"),
    ("enable-string", with_auth({"enable": "true", "user": "eve",
                                 "pass": OTHER_PASSWORD}),
     "Bad parameter. {smtp_auth}"),
    ("empty-pass", with_auth({"enable": True, "user": "eve", "pass": ""}),
     'Bad parameter. "user" or "pass"'),
    ("empty-user", with_auth({"enable": True, "user": "",
                              "pass": OTHER_PASSWORD}),
     'Bad parameter. "user" or "pass"'),
    ("no-pass", with_auth({"enable": True, "user": "eve"}),
     'Bad parameter. "user" or "pass"'),
    ("pass-number", with_auth({"enable": True, "user": "eve", "pass": 1234}),
     'Bad parameter. "user" or "pass"'),
    ("user-257-bytes", with_auth({"enable": True, "user": "u" * 257,
                                  "pass": OTHER_PASSWORD}),
     'Bad parameter. "user" or "pass"'),
    ("pass-257-bytes", with_auth({"enable": True, "user": "eve",
                                  "pass": OTHER_PASSWORD.ljust(257, "p")}),
     'Bad parameter. "user" or "pass"'),
    # AUTH PLAIN cannot carry a NUL: the server would get "pw-Other-9".
    ("pass-with-NUL", with_auth({"enable": True, "user": "eve",
                                 "pass": OTHER_PASSWORD[:10] + "\u0000x"}),
     'Bad parameter. "user" or "pass"'),
]


@pytest.mark.parametrize("params,message", [case[1:] for case in REJECTED],
                         ids=[case[0] for case in REJECTED])
def test_rejected_request_writes_nothing(host, params, message):
    assert_success(auth_set(host, {"enable": True, "user": "alice",
                                   "pass": PASSWORD}))
    files = state.snapshot(host)
    before = state.last_event_id(host)

    answer = host.call(AUTH, "set", params)

    assert answer == (200, {"success": False,
                            "error": {"code": 4600, "data": None}})
    assert state.snapshot(host) == files
    assert state.events(host, before) == []
    assert "mail_lib:" in host.wait_for_log(message)
    assert host.call(AUTH, "get")[1]["data"]["smtp_auth"] == {
        "enable": True, "user": "alice"}


def test_unwritable_settings_file_fails_without_event_rows(host):
    state.block_file(host, state.SYSTEM_CONF)

    answer = auth_set(host, {"enable": True, "user": "alice",
                             "pass": PASSWORD})

    assert answer == (200, {"success": False,
                            "error": {"code": 4601, "data": None}})
    line = host.wait_for_log("Failed to set [eventauth] in nivoinfo.")
    assert re.search(r"mail_lib:\d+ Failed to set \[eventauth\] in "
                     r"nivoinfo\." + state.LIB_ERROR, line), line
    assert state.events(host) == []
