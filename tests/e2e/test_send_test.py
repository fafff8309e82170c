"""send_test end to end: the real host, module and system library, with a
real SMTP server (aiosmtpd) on loopback."""
import email.utils
import re
import threading
import time
from datetime import datetime, timedelta, timezone

import pytest

API = "NIVO.Core.Notification.Mail"
AUTH_API = "NIVO.Core.Notification.Mail.Auth"
INFO = "/etc/nivoinfo.conf"
SETTINGS = "/usr/nivo/etc/nivosmtp.conf"
SENDER_NAME = "Jürgen Müller"
SENDER_MAIL = "nas@example.com"
STORED_USER, STORED_PASS = "stored-user", "Stored-Pa55word"
REQUEST_USER, REQUEST_PASS = "request-user", "Request-Pa55word"
TOKEN = "ya29.request-token"


@pytest.fixture
def nas(host, tls):
    """The host with a stored sender and the test CA as the SMTP trust."""
    host.write_conf(INFO, "smtp_sender_name", SENDER_NAME)
    host.write_conf(INFO, "smtp_sender_mail", SENDER_MAIL)
    host.write_conf(INFO, "smtp_subject_prefix", "[stored prefix]")
    host.write_conf(SETTINGS, "smtp_ca_file", tls.ca_file)
    host.write_conf(SETTINGS, "smtp_connect_timeout", "5")
    host.write_conf(SETTINGS, "smtp_timeout", "20")
    return host


def send_test(host, server, port=None, ssl=None, mail=None, **params):
    request = {
        "smtp_info": {"server": server.host if server else "127.0.0.1",
                      "port": port if port is not None else server.port,
                      "ssl": ssl if ssl is not None else (
                          server is not None and server.mode != "plain")},
        "mail": mail or ["admin@example.com"],
    }
    request.update(params)
    return host.call(API, "send_test", request)


def error_files(host):
    folder = host.device_path("/tmp/")
    return sorted(p.name for p in folder.glob("nivosmtp_errmsg.*")) \
        if folder.exists() else []


def store_auth(host, user, password, oauth=False):
    status, answer = host.call(AUTH_API, "set", {
        "smtp_auth": {"enable": True, "user": user, "pass": password}})
    assert (status, answer["success"]) == (200, True), answer
    if oauth:
        host.write_conf(INFO, "smtp_oauth", "yes")


@pytest.mark.parametrize("mode,port", [
    ("plain", 0), ("starttls", 0), ("tls", 465)])
def test_a_successful_test_sends_one_message(nas, smtpd_factory, mode, port):
    server = smtpd_factory(mode, port=port)
    status, answer = send_test(
        nas, server, mail=["admin@example.com", "ops@example.com", "x@y.z"],
        subject_prefix="[Prüfung]")
    assert (status, answer) == (200, {"success": True, "data": None})

    [received] = server.messages
    assert received.tls == (mode != "plain")
    assert received.rcpt_tos == ["admin@example.com", "ops@example.com"]
    assert received.mail_from == SENDER_MAIL
    message = received.message
    sender = message["From"].addresses[0]
    assert (sender.display_name, sender.addr_spec) == (SENDER_NAME,
                                                       SENDER_MAIL)
    assert str(message["Subject"]).startswith("[Prüfung] Test message")
    sent_at = email.utils.parsedate_to_datetime(message["Date"])
    assert abs(datetime.now(timezone.utc) - sent_at) < timedelta(hours=1)
    assert re.fullmatch(r"<[^<>@\s]+@[^<>@\s]+>", message["Message-ID"])
    assert error_files(nas) == []


def test_without_a_prefix_in_the_request_the_stored_one_is_not_used(
        nas, smtpd_factory):
    server = smtpd_factory("plain")
    status, answer = send_test(nas, server)
    assert answer["success"], answer
    assert str(server.messages[0].message["Subject"]).startswith(
        "Test message from ")


@pytest.mark.parametrize("smtp_auth,stored_oauth,want", [
    ({"enable": True, "user": REQUEST_USER, "pass": REQUEST_PASS}, False,
     ("PLAIN", REQUEST_USER, REQUEST_PASS)),
    (None, False, ("PLAIN", STORED_USER, STORED_PASS)),
    (None, True, ("XOAUTH2", STORED_USER, STORED_PASS)),
    ({"enable": False, "enable_oauth": True, "user": REQUEST_USER,
      "pass": TOKEN}, False, ("XOAUTH2", REQUEST_USER, TOKEN)),
], ids=["request password", "stored password", "stored oauth",
        "request oauth"])
def test_logs_in_with_the_request_or_stored_credentials(
        nas, smtpd_factory, smtp_auth, stored_oauth, want):
    store_auth(nas, STORED_USER, STORED_PASS, oauth=stored_oauth)
    server = smtpd_factory("starttls", user=want[1], password=want[2],
                           token=want[2], mechanisms=[want[0]])
    params = {"smtp_auth": smtp_auth} if smtp_auth is not None else {}
    status, answer = send_test(nas, server, **params)
    assert answer == {"success": True, "data": None}
    [attempt] = server.auth_attempts
    assert (attempt.mechanism, attempt.login, attempt.secret) == want
    assert attempt.success and attempt.tls
    assert len(server.messages) == 1
    for line in nas.log_lines():
        assert STORED_PASS not in line and want[2] not in line


def test_authentication_switched_off_in_the_request_wins(nas, smtpd_factory):
    store_auth(nas, STORED_USER, STORED_PASS)
    server = smtpd_factory("starttls", user=STORED_USER,
                           password=STORED_PASS)
    status, answer = send_test(nas, server, smtp_auth={"enable": False})
    assert answer == {"success": True, "data": None}
    assert server.auth_commands == []
    assert server.messages[0].login is None


def failure(answer):
    assert answer["success"] is False, answer
    assert answer["error"]["code"] == 4630
    return answer["error"]["data"]["err_msg"]


def test_a_wrong_password_answers_the_servers_reply(nas, smtpd_factory):
    server = smtpd_factory("starttls", user=REQUEST_USER,
                           password="the-real-one")
    status, answer = send_test(nas, server, smtp_auth={
        "enable": True, "user": REQUEST_USER, "pass": REQUEST_PASS})
    assert status == 200
    assert failure(answer) == \
        "login failed: 535 5.7.8 Username and Password not accepted"
    assert server.messages == []
    assert REQUEST_PASS not in str(answer)
    assert not any(REQUEST_PASS in line for line in nas.log_lines())
    assert error_files(nas) == []


def test_a_rejected_recipient_answers_its_550(nas, smtpd_factory):
    server = smtpd_factory("plain", reject_rcpt=["gone@example.com"])
    status, answer = send_test(nas, server,
                               mail=["admin@example.com", "gone@example.com"])
    assert failure(answer) == (
        "recipient failed: 550 5.1.1 <gone@example.com>: Recipient address "
        "rejected: User unknown in local recipient table")
    # The accepted recipient still gets it.
    assert [m.rcpt_tos for m in server.messages] == [["admin@example.com"]]


def test_nothing_listening_answers_connection_refused(nas, refused_port):
    status, answer = send_test(nas, None, port=refused_port, ssl=False)
    err_msg = failure(answer)
    assert err_msg.startswith("connect failed: ")
    assert "refused" in err_msg.lower()
    assert error_files(nas) == []


def test_starttls_not_offered_fails_before_the_password(nas, smtpd_factory):
    server = smtpd_factory("plain", user=REQUEST_USER, password=REQUEST_PASS)
    status, answer = send_test(nas, server, ssl=True, smtp_auth={
        "enable": True, "user": REQUEST_USER, "pass": REQUEST_PASS})
    assert failure(answer).startswith("TLS failed: ")
    assert server.auth_commands == [] and server.auth_attempts == []
    assert server.messages == []


def test_a_stalled_server_is_answered_within_the_configured_time(
        nas, stalling_port):
    nas.write_conf(SETTINGS, "smtp_timeout", "2")
    start = time.monotonic()
    status, answer = send_test(nas, None, port=stalling_port, ssl=False)
    elapsed = time.monotonic() - start
    assert "sent no greeting within 2 s" in failure(answer)
    # A safety bound far below the 60 s default, not a speed figure.
    assert elapsed < 30


def test_test_mails_run_side_by_side(nas, smtpd_factory, stalling_port):
    # A stalled server must not hold up the next test mail of the host.
    nas.write_conf(SETTINGS, "smtp_timeout", "3")
    server = smtpd_factory("plain")
    answers, ended = {}, []

    def run(name, target, port):
        answers[name] = send_test(nas, target, port=port, ssl=False)
        ended.append(name)

    stalled = threading.Thread(target=run,
                               args=("stalled", None, stalling_port))
    stalled.start()
    time.sleep(0.5)
    run("quick", server, server.port)
    stalled.join()
    assert answers["quick"] == (200, {"success": True, "data": None})
    assert "sent no greeting within 3 s" in failure(answers["stalled"][1])
    assert ended == ["quick", "stalled"]
    assert error_files(nas) == []


@pytest.mark.parametrize("params", [
    {"smtp_info": {"server": "127.0.0.1", "port": 25, "ssl": False}},
    {"mail": ["admin@example.com"]},
    {"smtp_info": {"server": "127.0.0.1", "port": 25, "ssl": False},
     "mail": ["admin@example.com"], "subject_prefix": "x" * 129},
] + [
    {"smtp_info": {"server": "127.0.0.1", "port": 25, "ssl": False},
     "mail": ["admin@example.com"],
     "smtp_auth": {"enable": False, "enable_oauth": switch}}
    for switch in ("yes", [1], {})
], ids=["mail missing", "smtp_info missing", "prefix too long",
        "enable_oauth text", "enable_oauth array", "enable_oauth object"])
def test_validation_failing_sends_nothing(nas, smtpd_factory, params):
    server = smtpd_factory("plain")
    if "smtp_info" in params:
        params["smtp_info"]["port"] = server.port
    runtime = nas.device_path("/tmp/")
    before = runtime.stat().st_mtime_ns if runtime.exists() else None
    status, answer = nas.call(API, "send_test", params)
    assert (status, answer) == (
        200, {"success": False, "error": {"code": 4600, "data": None}})
    assert server.ehlo_count == 0 and server.messages == []
    # No error file was created (and removed) in the runtime folder.
    after = runtime.stat().st_mtime_ns if runtime.exists() else None
    assert after == before
