"""Conf/set through the real host and system library.

Every case is checked where a user would see it: the settings files, the
store (Conf/get afterwards and the record), and the rows of the SQLite
event log, which must name exactly the fields that changed, in order.
"""
import copy
import json
import re

import pytest

from support import state

CONF = "NIVO.Core.Notification.Mail.Conf"

PASSWORD = "pw-Conf-5c1e9a77"
OTHER_PASSWORD = "pw-Ignored-0d42b1"
USER = "mailer@example.com"

FULL = {
    "enable_mail": True,
    "smtp_info": {"server": "smtp.example.com", "port": 587, "ssl": True},
    "mail": ["ops@example.com", "backup@example.com"],
    "send_welcome_mail": True,
    "subject_prefix": "[nas-01]",
    "sender_name": "Storage 01",
    "sender_mail": "nas01@example.com",
    "smtp_auth": {"enable": True, "user": USER, "pass": PASSWORD},
}

# What Conf/get answers after FULL was stored.
FULL_GET = {
    "enable_mail": True,
    "enable_oauth": False,
    "smtp_info": {"server": "smtp.example.com", "port": 587, "ssl": True},
    "mail": ["ops@example.com", "backup@example.com"],
    "send_welcome_mail": True,
    "subject_prefix": "[nas-01]",
    "sender_name": "Storage 01",
    "sender_mail": "nas01@example.com",
    "smtp_auth": {"enable": True, "user": USER},
}

# The record after FULL was stored.
FULL_RECORD = {
    "server": "smtp.example.com", "port": 587, "ssl": 1,
    "mail1": "ops@example.com", "mail2": "backup@example.com",
    "subject_prefix": "[nas-01]", "sender_name": "Storage 01",
    "sender_mail": "nas01@example.com", "auth_type": 1, "user": USER,
    "pass": PASSWORD,
}

OK = (200, {"success": True, "data": None})
BAD_PARAMETER = (200, {"success": False,
                       "error": {"code": 4600, "data": None}})


def request(**changes):
    """FULL without smtp_auth, with top-level keys replaced or removed."""
    params = copy.deepcopy(FULL)
    del params["smtp_auth"]
    for key, value in changes.items():
        if value is None:
            params.pop(key, None)
        else:
            params[key] = value
    return params


def conf_set(host, params):
    return host.call(CONF, "set", params)


def conf_get(host):
    status, body = host.call(CONF, "get")
    assert status == 200 and body["success"], body
    return body["data"]


def record(host):
    stored = state.mail_record(host)
    return {key: stored[key] for key in FULL_RECORD}


@pytest.fixture(autouse=True)
def no_clear_password(host):
    yield
    state.assert_no_clear_secret(host, (PASSWORD, OTHER_PASSWORD))


@pytest.fixture
def configured(host):
    """A host whose settings are FULL, with the event log position after it."""
    assert conf_set(host, FULL) == OK
    host.events_before = state.last_event_id(host)
    return host


def new_rows(host):
    return state.codes_and_texts(state.events(host, host.events_before))


def test_full_set_is_stored_and_every_change_logged(host):
    assert conf_set(host, FULL) == OK

    assert conf_get(host) == FULL_GET
    assert record(host) == FULL_RECORD
    conf = state.read_conf(host, state.SYSTEM_CONF)
    assert (conf["smtp_mail_enabled"], conf["sendnewusermail"]) == (
        "yes", "yes")
    # A fresh store holds port 25 and no encryption, so all six differ.
    assert state.codes_and_texts(state.events(host)) == [
        (state.SERVER_CHANGED, "smtp.example.com"),
        (state.PORT_CHANGED, "587"),
        (state.SSL_CHANGED, "yes"),
        (state.MAIL1_CHANGED, "ops@example.com"),
        (state.MAIL2_CHANGED, "backup@example.com"),
        (state.PREFIX_CHANGED, "[nas-01]"),
        (state.AUTH_ON, ""),
        (state.LOGIN_NAME, USER),
    ]
    # Each change is also one line of the system log, in the same order,
    # and the password is in none of them.
    codes = [int(c, 16) for c in re.findall(
        r"settings: .*\[0x([0-9A-F]{8})\]$",
        "\n".join(state.settled_log_lines(host)), re.M)]
    assert codes == [code for code, _ in state.codes_and_texts(
        state.events(host))]
    assert not any(PASSWORD in line for line in host.log_lines())


REJECTED = [
    ("enable_mail-missing", request(enable_mail=None),
     "Bad parameter. enable_mail"),
    ("enable_mail-string", request(enable_mail="true"),
     "Bad parameter. enable_mail"),
    ("enable_mail-number", request(enable_mail=1),
     "Bad parameter. enable_mail"),
    ("enable_mail-null", {"enable_mail": None}, "Bad parameter. enable_mail"),
    ("smtp_info-missing", request(smtp_info=None),
     "Bad parameter. {smtp_info}"),
    ("mail-empty", request(mail=[]), "Bad parameter. [mail]"),
    ("welcome-string", request(send_welcome_mail="true"),
     "Bad parameter. send_welcome_mail"),
    ("prefix-129-bytes", request(subject_prefix="p" * 129),
     'Bad parameter. "subject_prefix"'),
    ("auth-empty-pass", request(smtp_auth={"enable": True, "user": USER,
                                           "pass": ""}),
     'Bad parameter. "user" or "pass"'),
]


@pytest.mark.parametrize("params,message", [c[1:] for c in REJECTED],
                         ids=[c[0] for c in REJECTED])
def test_rejected_request_writes_nothing(configured, params, message):
    files = state.snapshot(configured)

    assert conf_set(configured, params) == BAD_PARAMETER

    assert "mail_lib:" in configured.wait_for_log(message)
    assert state.snapshot(configured) == files
    assert new_rows(configured) == []
    assert conf_get(configured) == FULL_GET


IGNORED_WHEN_DISABLED = {
    "alone": {},
    "smtp_info-invalid": {"smtp_info": "bogus"},
    "everything-invalid": {
        "smtp_info": None, "mail": 5, "send_welcome_mail": "x",
        "subject_prefix": 7, "sender_name": "a=b?", "sender_mail": "nope",
        "smtp_auth": {"enable": True, "user": "", "pass": ""}},
    "valid-values": {
        "smtp_info": {"server": "other.example.com", "port": 25,
                      "ssl": False},
        "mail": ["x@example.com"], "send_welcome_mail": True,
        "subject_prefix": "[other]", "sender_name": "Other",
        "smtp_auth": {"enable": False}},
}


@pytest.mark.parametrize("extra", list(IGNORED_WHEN_DISABLED.values()),
                         ids=list(IGNORED_WHEN_DISABLED))
def test_disabling_mail_clears_server_and_recipients_only(configured, extra):
    params = dict(extra, enable_mail=False)

    assert conf_set(configured, params) == OK

    assert record(configured) == dict(FULL_RECORD, server="", mail1="",
                                      mail2="")
    conf = state.read_conf(configured, state.SYSTEM_CONF)
    assert (conf["smtp_mail_enabled"], conf["sendnewusermail"]) == ("no", "no")
    assert conf_get(configured) == dict(
        FULL_GET, enable_mail=False, send_welcome_mail=False,
        smtp_info={"server": "", "port": 587, "ssl": True}, mail=["", ""])
    assert new_rows(configured) == [(state.SERVER_CHANGED, ""),
                                    (state.MAIL1_CHANGED, ""),
                                    (state.MAIL2_CHANGED, "")]


def test_disabling_mail_logs_only_fields_that_held_a_value(host):
    assert conf_set(host, dict(FULL, mail=["ops@example.com"])) == OK
    before = state.last_event_id(host)

    assert conf_set(host, {"enable_mail": False}) == OK
    assert state.codes_and_texts(state.events(host, before)) == [
        (state.SERVER_CHANGED, ""), (state.MAIL1_CHANGED, "")]

    before = state.last_event_id(host)
    assert conf_set(host, {"enable_mail": False}) == OK
    assert state.events(host, before) == []


@pytest.mark.parametrize("mail,stored,rows", [
    (["solo@example.com"], ("solo@example.com", ""),
     [(state.MAIL1_CHANGED, "solo@example.com"), (state.MAIL2_CHANGED, "")]),
    (["ops@example.com", "", "third@example.com"], ("ops@example.com", ""),
     [(state.MAIL2_CHANGED, "")]),
    (["a@example.com", "b@example.com", 42, None],
     ("a@example.com", "b@example.com"),
     [(state.MAIL1_CHANGED, "a@example.com"),
      (state.MAIL2_CHANGED, "b@example.com")]),
], ids=["one-address", "empty-second-and-third", "third-ignored"])
def test_recipients_take_the_first_two_elements(configured, mail, stored,
                                                rows):
    assert conf_set(configured, request(mail=mail)) == OK

    got = record(configured)
    assert (got["mail1"], got["mail2"]) == stored
    assert conf_get(configured)["mail"] == list(stored)
    assert new_rows(configured) == rows


def test_absent_optional_settings_keep_stored_values(configured):
    params = request(subject_prefix=None, sender_name=None, sender_mail=None,
                     send_welcome_mail=False)

    assert conf_set(configured, params) == OK

    # Authentication was not sent either: it stays on with its credentials.
    assert record(configured) == FULL_RECORD
    assert conf_get(configured) == dict(FULL_GET, send_welcome_mail=False)
    assert state.read_conf(configured,
                           state.SYSTEM_CONF)["sendnewusermail"] == "no"
    assert new_rows(configured) == []


def test_auth_switched_off_drops_credentials_even_if_sent(configured):
    params = dict(FULL, smtp_auth={"enable": False, "user": "someone",
                                   "pass": OTHER_PASSWORD})

    assert conf_set(configured, params) == OK

    assert record(configured) == dict(FULL_RECORD, auth_type=0, user="",
                                      **{"pass": ""})
    conf = state.read_conf(configured, state.SYSTEM_CONF)
    assert (conf["eventauth"], conf["eventuser"]) == ("no", "")
    assert conf_get(configured)["smtp_auth"] == {"enable": False, "user": ""}
    assert new_rows(configured) == [(state.AUTH_OFF, "")]


@pytest.mark.parametrize("with_auth", [True, False],
                         ids=["with-smtp_auth", "without-smtp_auth"])
def test_same_request_twice_logs_no_change_the_second_time(configured,
                                                           with_auth):
    params = FULL if with_auth else request()

    assert conf_set(configured, params) == OK

    # Authentication is logged whenever it was sent, changed or not.
    expected = [(state.AUTH_ON, ""), (state.LOGIN_NAME, USER)]
    assert new_rows(configured) == (expected if with_auth else [])
    assert record(configured) == FULL_RECORD


def test_auth_switched_on_from_off(configured):
    assert conf_set(configured, dict(FULL, smtp_auth={"enable": False})) == OK
    configured.events_before = state.last_event_id(configured)

    assert conf_set(configured, dict(FULL, smtp_auth={
        "enable": True, "user": "second@example.com",
        "pass": OTHER_PASSWORD})) == OK

    assert record(configured) == dict(FULL_RECORD, user="second@example.com",
                                      **{"pass": OTHER_PASSWORD})
    assert new_rows(configured) == [(state.AUTH_ON, ""),
                                    (state.LOGIN_NAME, "second@example.com")]


def info(server="smtp.example.com", port=587, ssl=True):
    return {"server": server, "port": port, "ssl": ssl}


CHANGES = [
    ("port", request(smtp_info=info(port=25)), [(state.PORT_CHANGED, "25")]),
    ("ssl-off", request(smtp_info=info(ssl=False)),
     [(state.SSL_CHANGED, "no")]),
    ("server-letter-case", request(smtp_info=info(server="SMTP.example.com")),
     [(state.SERVER_CHANGED, "SMTP.example.com")]),
    ("server-ssl-prefix",
     request(smtp_info=info(server="relay.example.net", ssl=False),
             subject_prefix="[nas-02]"),
     [(state.SERVER_CHANGED, "relay.example.net"), (state.SSL_CHANGED, "no"),
      (state.PREFIX_CHANGED, "[nas-02]")]),
    ("prefix-emptied", request(subject_prefix=""),
     [(state.PREFIX_CHANGED, "")]),
    ("prefix-shell-characters",
     request(subject_prefix='[nas "01" $HOME `id` \\ \u00e9]'),
     [(state.PREFIX_CHANGED, '[nas "01" $HOME `id` \\ \u00e9]')]),
    ("sender-only", request(sender_name="Other name",
                            sender_mail="other@example.com"), []),
    ("sender-emptied", request(sender_name="", sender_mail=""), []),
    ("all-six",
     request(smtp_info=info(server="relay.example.net", port=465, ssl=False),
             mail=["a@example.net", "b@example.net"],
             subject_prefix="[all]"),
     [(state.SERVER_CHANGED, "relay.example.net"),
      (state.PORT_CHANGED, "465"), (state.SSL_CHANGED, "no"),
      (state.MAIL1_CHANGED, "a@example.net"),
      (state.MAIL2_CHANGED, "b@example.net"),
      (state.PREFIX_CHANGED, "[all]")]),
]


@pytest.mark.parametrize("params,rows", [c[1:] for c in CHANGES],
                         ids=[c[0] for c in CHANGES])
def test_change_rows_name_what_changed_in_order(configured, params, rows):
    assert conf_set(configured, params) == OK

    assert new_rows(configured) == rows
    got = conf_get(configured)
    assert got["smtp_info"] == params["smtp_info"]
    assert got["subject_prefix"] == params["subject_prefix"]
    assert (got["sender_name"], got["sender_mail"]) == (
        params["sender_name"], params["sender_mail"])


def test_event_log_renders_the_rows_for_the_administrator(configured):
    assert conf_set(configured, request(smtp_info=info(ssl=False))) == OK

    status, _, body = configured.request(
        "GET", "/webapi/events?limit=1",
        headers={"Authorization": "Bearer " + configured.token})
    assert status == 200
    newest = json.loads(body)["data"][0]
    assert (newest["code"], newest["text"], newest["message"]) == (
        state.SSL_CHANGED, "no", "SSL/TLS for SMTP switched off.")


def test_settings_survive_a_restart_of_the_host(configured, host_factory):
    configured.stop()

    restarted = host_factory(root=configured.root)

    assert conf_get(restarted) == FULL_GET
    assert record(restarted) == FULL_RECORD


@pytest.mark.parametrize("params", [FULL, {}],
                         ids=["full-request", "enable_mail-missing"])
def test_unreadable_store_fails_before_anything_else(configured, params):
    state.block_file(configured, state.SYSTEM_CONF)

    assert conf_set(configured, params) == (200, {
        "success": False, "error": {"code": 4601, "data": None}})

    line = configured.wait_for_log("NIVOMailGet failed.")
    assert re.search(r"mail_lib:\d+ NIVOMailGet failed\." + state.LIB_ERROR,
                     line), line
    assert "Bad parameter" not in "\n".join(configured.log_lines())
    assert new_rows(configured) == []


INJECTION = 'x"\nsmtp_server="evil.example.com'


@pytest.mark.parametrize("params", [
    request(subject_prefix=INJECTION),
    request(sender_name="Storage\n01"),
    request(smtp_info=info(server="relay\r\nsmtp_port=\"2525\"")),
    dict(FULL, smtp_auth={"enable": True, "user": INJECTION,
                          "pass": PASSWORD}),
], ids=["subject_prefix", "sender_name", "server", "login-name"])
def test_line_breaks_never_reach_the_settings_file(configured, params):
    code = conf_set(configured, params)[1]["error"]["code"]

    # Refused outright, or by the library; never stored as a new line.
    assert code in (4600, 4601)
    assert conf_get(configured) == FULL_GET
    assert record(configured) == FULL_RECORD
    lines = configured.device_path(state.SYSTEM_CONF).read_text().splitlines()
    assert all(re.fullmatch(r'[a-z0-9_]+="(?:[^"\\]|\\.)*"', line)
               for line in lines), lines
    assert new_rows(configured) == []
