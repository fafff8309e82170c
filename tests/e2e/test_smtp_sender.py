"""The system library's mail sender against a real SMTP server.

NIVOMailSendMessage is called through ctypes on the build's libnivosys.so,
with NIVO_ROOT on a temporary root; aiosmtpd (support/smtpd.py) receives.
"""
import ctypes
import email.utils
import os
import pathlib
import re
import subprocess
import sys
import threading
import time
from datetime import datetime, timedelta, timezone

import pytest

from support.mailqueue import message_id_domain

BUILD = pathlib.Path(os.environ.get("NIVO_BUILD_DIR", "build/default"))
LIBRARY = BUILD / "lib" / "libnivosys.so"


def _missing_sanitizer_runtimes(library):
    """The sanitizer runtimes `library` links that this process lacks."""
    listing = subprocess.run(["ldd", str(library)], capture_output=True,
                             text=True).stdout
    needed = re.findall(r"(\S*lib(?:asan|ubsan)\.so\S*) => (\S+)", listing)
    with open("/proc/self/maps") as maps:
        loaded = maps.read()
    return [path for name, path in needed if name not in loaded]


# A sanitizer build of the library (the asan preset) loads only into a
# process whose first library is the ASan runtime; see the end of the file.
_PRELOAD = (not os.environ.get("NIVO_SANITIZER_PRELOADED")
            and LIBRARY.exists() and _missing_sanitizer_runtimes(LIBRARY))

MAIL_NOT_SENT = 0xF300
SETTINGS = b"/usr/nivo/etc/nivosmtp.conf"
PASSWORD = "s3cret-Pa55"
TOKEN = "ya29.test-access-token"
SENDER_NAME = "Jürgen Müller – NAS"


class MailRecord(ctypes.Structure):
    _fields_ = [
        ("server", ctypes.c_char_p), ("port", ctypes.c_int),
        ("auth_type", ctypes.c_int), ("user", ctypes.c_char_p),
        ("pass_", ctypes.c_char_p), ("ssl", ctypes.c_int),
        ("mail1", ctypes.c_char_p), ("mail2", ctypes.c_char_p),
        ("subject_prefix", ctypes.c_char_p), ("reserved", ctypes.c_void_p),
        ("sender_name", ctypes.c_char_p), ("sender_mail", ctypes.c_char_p),
    ]


@pytest.fixture(scope="module")
def lib():
    library = ctypes.CDLL(str(LIBRARY))
    library.NIVOMailSendMessage.argtypes = [
        ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
        ctypes.POINTER(MailRecord)]
    library.NLIBCFileGetKeyValue.argtypes = [
        ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int,
        ctypes.c_int]
    library.NLIBCFileSetKeyValue.argtypes = [ctypes.c_char_p] * 4
    library.NLIBCFileTouch.argtypes = [ctypes.c_char_p]
    library.NLIBCSysRemove.argtypes = [ctypes.c_char_p]
    library.NLIBCFileExist.argtypes = [ctypes.c_char_p]
    return library


class Outcome:
    def __init__(self, rc, code, err_msg, elapsed):
        self.rc, self.code, self.err_msg, self.elapsed = (
            rc, code, err_msg, elapsed)

    @property
    def sent(self):
        return self.rc == 0 and self.code != MAIL_NOT_SENT


class Sender:
    """Sends like the module does: error file first, then the record."""

    def __init__(self, lib, root, tls):
        self.lib, self.root = lib, root
        self.error_file = f"/tmp/nivosmtp_errmsg.{os.getpid()}".encode()
        self.set_setting("smtp_ca_file", tls.ca_file)
        self.set_setting("smtp_connect_timeout", "5")
        self.set_setting("smtp_timeout", "20")

    def set_setting(self, key, value):
        assert self.lib.NLIBCFileSetKeyValue(
            SETTINGS, key.encode(), value.encode(), None) >= 0

    def error_file_exists(self):
        return self.lib.NLIBCFileExist(self.error_file) == 1

    def send(self, target, touch=True, message=b"TestMail", subject=None,
             **fields):
        """Sends to the SmtpServer `target` (None: 127.0.0.1)."""
        values = dict(server=target.host if target else "127.0.0.1",
                      port=target.port if target else 25,
                      ssl=0, auth_type=0, user="", pass_="",
                      mail1="admin@example.com", mail2="",
                      subject_prefix="", sender_name=SENDER_NAME,
                      sender_mail="nas@example.com")
        if target is not None and target.mode != "plain":
            values["ssl"] = 1
        values.update(fields)
        record = MailRecord()
        for name, value in values.items():
            setattr(record, name,
                    value.encode() if isinstance(value, str) else value)
        if touch:
            assert self.lib.NLIBCFileTouch(self.error_file) >= 0
        start = time.monotonic()
        rc = self.lib.NIVOMailSendMessage(message, subject, None,
                                          ctypes.byref(record))
        elapsed = time.monotonic() - start
        code = self.lib.NLIBCErrGet()
        err_msg = None
        if self.error_file_exists():
            buffer = ctypes.create_string_buffer(1024)
            if self.lib.NLIBCFileGetKeyValue(self.error_file, b"smtp_err_msg",
                                             buffer, 1024, 0) > 0:
                err_msg = buffer.value.decode("utf-8", "replace")
            self.lib.NLIBCSysRemove(self.error_file)
        return Outcome(rc, code, err_msg, elapsed)


@pytest.fixture
def sender(lib, tmp_path, monkeypatch, tls):
    root = tmp_path / "root"
    root.mkdir()
    monkeypatch.setenv("NIVO_ROOT", str(root))
    monkeypatch.setenv("NIVO_KEY_FILE", str(tmp_path / "secret.key"))
    return Sender(lib, root, tls)


def assert_not_sent(outcome, *secrets):
    assert outcome.rc == -1
    assert outcome.code == MAIL_NOT_SENT
    assert outcome.err_msg, "the reason is in the error file"
    assert len(outcome.err_msg.encode()) <= 1023
    assert not re.search(r"[\x00-\x1f\x7f]", outcome.err_msg)
    for secret in secrets:
        assert secret not in outcome.err_msg


# Delivery --------------------------------------------------------------


@pytest.mark.parametrize("mode,port", [
    ("plain", 0), ("starttls", 0), ("tls", 465)])
def test_delivers_one_well_formed_message(sender, smtpd_factory, mode, port):
    server = smtpd_factory(mode, port=port)
    outcome = sender.send(server, mail2="second@example.com",
                          subject_prefix="[NAS-Ω]")
    assert outcome.sent, outcome.err_msg
    assert outcome.code == 0, "a successful send clears the last error"
    assert outcome.err_msg is None

    [received] = server.messages
    assert received.tls == (mode != "plain")
    assert received.mail_from == "nas@example.com"
    assert received.rcpt_tos == ["admin@example.com", "second@example.com"]
    message = received.message
    assert message["From"].addresses[0].display_name == SENDER_NAME
    assert message["From"].addresses[0].addr_spec == "nas@example.com"
    assert [a.addr_spec for a in message["To"].addresses] == [
        "admin@example.com", "second@example.com"]
    assert str(message["Subject"]).startswith("[NAS-Ω] Test message from ")
    sent_at = email.utils.parsedate_to_datetime(message["Date"])
    assert abs(datetime.now(timezone.utc) - sent_at) < timedelta(hours=1)
    assert re.fullmatch(r"<[0-9]{14}\.[0-9a-f]{24}@"
                        r"([A-Za-z0-9.-]+\.[A-Za-z0-9-]+|\[[0-9.]+\])>",
                        message["Message-ID"])
    assert message.get_content_type() == "text/plain"
    assert "test message" in message.get_content()
    lines = received.data.split(b"\r\n")
    assert lines[-1] == b"", "the message ends with CRLF"
    assert all(b"\n" not in line and b"\r" not in line for line in lines)
    assert all(len(line) <= 998 for line in lines)


def test_message_ids_differ_between_sends(sender, smtpd_factory):
    server = smtpd_factory("plain")
    assert sender.send(server).sent
    assert sender.send(server).sent
    first, second = (m.message["Message-ID"] for m in server.messages)
    assert first != second


def mail_domain(server):
    """The name the device gives itself towards `server`: its FQDN when it
    has one, else the address literal of its end of the connection."""
    [name] = set(server.ehlo_names)
    if not name.startswith("["):
        assert "." in name, "a fully qualified name, never a bare host name"
        return name
    [(peer, _)] = set(server.peers)
    assert name == f"[{peer}]"
    return name


@pytest.mark.parametrize("helo_name", [None, "nas.example.org", "[192.0.2.7]"])
def test_ehlo_and_message_id_name_the_device_fully(sender, smtpd_factory,
                                                   helo_name):
    if helo_name:
        sender.set_setting("smtp_helo_name", helo_name)
    server = smtpd_factory("plain")
    assert sender.send(server, sender_mail="").sent
    domain = helo_name or mail_domain(server)
    assert server.ehlo_names == [domain]
    [received] = server.messages
    # The Message-ID names the device, never the address of a connection.
    id_domain = helo_name or message_id_domain()
    assert received.message["Message-ID"].endswith(f"@{id_domain}>")
    assert received.mail_from == f"nivo@{domain}"


def test_an_unusable_helo_name_setting_is_refused(sender, smtpd_factory):
    sender.set_setting("smtp_helo_name", "bad name")
    server = smtpd_factory("plain")
    outcome = sender.send(server)
    assert_not_sent(outcome)
    assert "smtp_helo_name" in outcome.err_msg
    assert server.ehlo_count == 0


@pytest.mark.parametrize("user,want", [
    ("nas@example.com", "nas@example.com"),
    ("nasuser", None),  # no address: the device's own, on its mail domain
])
def test_an_empty_sender_address_takes_the_login_when_it_is_one(
        sender, smtpd_factory, user, want):
    server = smtpd_factory("starttls", user=user, password=PASSWORD)
    outcome = sender.send(server, sender_mail="", sender_name="",
                          auth_type=1, user=user, pass_=PASSWORD)
    assert outcome.sent, outcome.err_msg
    [received] = server.messages
    assert received.mail_from == (want or f"nivo@{mail_domain(server)}")
    assert received.message["From"].addresses[0].addr_spec == \
        received.mail_from


@pytest.mark.parametrize("mechanisms,auth_type,secret", [
    (["LOGIN"], 1, PASSWORD),
    (["PLAIN"], 1, PASSWORD),
    (["LOGIN", "PLAIN"], 1, PASSWORD),
    (["XOAUTH2"], 2, TOKEN),
])
def test_logs_in_with_the_mechanism_offered(sender, smtpd_factory, mechanisms,
                                            auth_type, secret):
    server = smtpd_factory("starttls", user="nasuser", password=PASSWORD,
                           token=TOKEN, mechanisms=mechanisms)
    outcome = sender.send(server, auth_type=auth_type, user="nasuser",
                          pass_=secret)
    assert outcome.sent, outcome.err_msg
    [attempt] = server.auth_attempts
    assert attempt.mechanism in mechanisms
    assert (attempt.login, attempt.secret) == ("nasuser", secret)
    assert attempt.success and attempt.tls
    assert server.messages[0].login == "nasuser"


@pytest.mark.parametrize("auth_type", [0, 1])
def test_uses_starttls_whenever_it_is_offered(sender, smtpd_factory,
                                              auth_type):
    server = smtpd_factory("starttls", require_starttls=False,
                           user="nasuser", password=PASSWORD)
    outcome = sender.send(server, ssl=0, auth_type=auth_type, user="nasuser",
                          pass_=PASSWORD)
    assert outcome.sent, outcome.err_msg
    assert server.messages[0].tls
    assert all(attempt.tls for attempt in server.auth_attempts)
    assert len(server.auth_attempts) == auth_type


@pytest.mark.parametrize("allow", [None, "yes"])
def test_a_clear_text_login_to_this_machine_is_allowed(sender, smtpd_factory,
                                                       allow):
    # Loopback never leaves the machine; elsewhere the login needs STARTTLS
    # unless smtp_allow_plain_login says otherwise (see the plan unit test).
    if allow:
        sender.set_setting("smtp_allow_plain_login", allow)
    server = smtpd_factory("plain", user="nasuser", password=PASSWORD)
    outcome = sender.send(server, ssl=0, auth_type=1, user="nasuser",
                          pass_=PASSWORD)
    assert outcome.sent, outcome.err_msg
    [attempt] = server.auth_attempts
    assert attempt.success and not attempt.tls


# Implicit TLS: on any port with the setting, and found by itself when a TLS
# choice meets a silent server; a server that waits for TLS while the choice
# is plain is named as such. Cases without the setting wait for the 5 s
# greeting limit once.
@pytest.mark.parametrize("mode,port,ssl,tls_mode,want", [
    ("tls", 0, 1, "implicit", None),
    ("tls", 0, 1, None, None),
    ("starttls", 465, 1, "starttls", None),
    ("tls", 465, 0, None,
     "connect failed: the server accepted the connection but sent no "
     "greeting within 5 s: port 465 expects TLS at once: switch SSL/TLS on"),
    ("starttls", 0, 1, "implicit",
     "TLS failed: the server does not speak TLS at once, it may expect "
     "STARTTLS: check the encryption choice ("),
], ids=["setting", "found after no greeting", "starttls on 465",
        "465 without TLS", "implicit setting on a STARTTLS server"])
def test_implicit_tls_on_any_port(sender, smtpd_factory, mode, port, ssl,
                                  tls_mode, want):
    if tls_mode:
        sender.set_setting("smtp_tls_mode", tls_mode)
    server = smtpd_factory(mode, port=port, user="nasuser",
                           password=PASSWORD)
    outcome = sender.send(server, ssl=ssl, auth_type=1, user="nasuser",
                          pass_=PASSWORD)
    if want is None:
        assert outcome.sent, outcome.err_msg
        assert server.messages[0].tls
        assert [a.tls for a in server.auth_attempts] == [True]
    else:
        assert_not_sent(outcome, PASSWORD)
        assert outcome.err_msg.startswith(want)
        assert server.auth_attempts == []


def test_an_unknown_tls_mode_setting_is_refused(sender, smtpd_factory):
    sender.set_setting("smtp_tls_mode", "always")
    server = smtpd_factory("plain")
    outcome = sender.send(server)
    assert_not_sent(outcome)
    assert "smtp_tls_mode" in outcome.err_msg
    assert server.ehlo_count == 0


def test_sends_without_login_when_authentication_is_off(sender,
                                                        smtpd_factory):
    server = smtpd_factory("starttls", user="nasuser", password=PASSWORD)
    outcome = sender.send(server, auth_type=0, user="nasuser",
                          pass_=PASSWORD)
    assert outcome.sent, outcome.err_msg
    assert server.auth_commands == []
    assert server.messages[0].login is None


# Failures --------------------------------------------------------------


def test_wrong_password_reports_the_servers_reply(sender, smtpd_factory):
    server = smtpd_factory("starttls", user="nasuser", password=PASSWORD,
                           mechanisms=["PLAIN"])
    outcome = sender.send(server, auth_type=1, user="nasuser",
                          pass_="wrong-Pa55")
    assert_not_sent(outcome, "wrong-Pa55", PASSWORD)
    assert outcome.err_msg == \
        "login failed: 535 5.7.8 Username and Password not accepted"
    assert server.messages == []


def test_wrong_token_reports_the_servers_reply(sender, smtpd_factory):
    server = smtpd_factory("tls", port=465, user="u", token=TOKEN)
    outcome = sender.send(server, auth_type=2, user="u", pass_="ya29.stale")
    assert_not_sent(outcome, "ya29.stale")
    assert outcome.err_msg.startswith("login failed: 535 ")


@pytest.mark.parametrize("where", ["login", "recipient"])
def test_a_multi_line_reply_is_kept_whole(sender, smtpd_factory, where):
    reply = ("535-5.7.8 Application-specific password required.\r\n"
             "535-5.7.8 Learn more at\r\n"
             "535 5.7.8 https://support.example/asp")
    joined = ("535 5.7.8 Application-specific password required. "
              "Learn more at https://support.example/asp")
    if where == "login":
        server = smtpd_factory("starttls", user="nasuser", password=PASSWORD,
                               auth_reply=reply)
        outcome = sender.send(server, auth_type=1, user="nasuser",
                              pass_="wrong")
    else:
        reply = reply.replace("535", "550")
        joined = joined.replace("535", "550").replace("5.7.8", "5.1.1")
        reply = reply.replace("5.7.8", "5.1.1")
        server = smtpd_factory("plain", reject_rcpt=["admin@example.com"],
                               reject_reply=reply)
        outcome = sender.send(server)
    assert_not_sent(outcome, "wrong")
    assert outcome.err_msg == f"{where} failed: {joined}" + (
        " (admin@example.com)" if where == "recipient" else "")


def test_no_mechanism_in_common_fails_at_login(sender, smtpd_factory):
    server = smtpd_factory("starttls", token=TOKEN)  # offers XOAUTH2 only
    outcome = sender.send(server, auth_type=1, user="nasuser",
                          pass_=PASSWORD)
    assert_not_sent(outcome, PASSWORD)
    assert outcome.err_msg.startswith("login failed: ")
    assert server.auth_attempts == [] and server.messages == []


@pytest.mark.parametrize("fields,want", [
    (dict(mail1="nobody@example.com"),
     "recipient failed: 550 5.1.1 <nobody@example.com>: Recipient address "
     "rejected: User unknown in local recipient table"),
    (dict(sender_mail="spoof@example.com"),
     "sender failed: 553 5.7.1 <spoof@example.com>: Sender address rejected"),
])
def test_refused_envelope_reports_the_servers_reply(sender, smtpd_factory,
                                                    fields, want):
    server = smtpd_factory("plain", reject_rcpt=["nobody@example.com"],
                           reject_sender=["spoof@example.com"])
    outcome = sender.send(server, **fields)
    assert_not_sent(outcome)
    assert outcome.err_msg == want
    assert server.messages == []


@pytest.mark.parametrize("mail1,mail2,reply,delivered,want", [
    ("nobody@example.com", "second@example.com", None, ["second@example.com"],
     "recipient failed: 550 5.1.1 <nobody@example.com>: Recipient address "
     "rejected: User unknown in local recipient table"),
    ("admin@example.com", "nobody@example.com", "550 5.7.1 Relaying denied",
     ["admin@example.com"],
     "recipient failed: 550 5.7.1 Relaying denied (nobody@example.com)"),
    ("nobody@example.com", "ghost@example.com", "450 4.2.0 Mailbox busy", [],
     "recipient failed: 450 4.2.0 Mailbox busy (nobody@example.com); "
     "450 4.2.0 Mailbox busy (ghost@example.com)"),
])
def test_every_accepted_recipient_gets_the_mail(sender, smtpd_factory, mail1,
                                                mail2, reply, delivered,
                                                want):
    server = smtpd_factory("plain",
                           reject_rcpt=["nobody@example.com",
                                        "ghost@example.com"],
                           reject_reply=reply)
    outcome = sender.send(server, mail1=mail1, mail2=mail2)
    assert_not_sent(outcome)
    assert outcome.err_msg == want
    assert [m.rcpt_tos for m in server.messages] == (
        [delivered] if delivered else [])


def test_an_over_long_reply_is_cut_to_one_short_line(sender, smtpd_factory):
    reply = "550 5.1.1 " + "é" * 900 + "\x1b[31m end"
    server = smtpd_factory("plain", reject_rcpt=["nobody@example.com"],
                           reject_reply=reply)
    outcome = sender.send(server, mail1="nobody@example.com")
    assert_not_sent(outcome)  # at most 1023 bytes, no control characters
    assert outcome.err_msg.startswith("recipient failed: 550 5.1.1 éé")
    assert len(outcome.err_msg.encode()) > 1000


def test_nothing_listening_reports_connection_refused(sender, refused_port):
    outcome = sender.send(None, port=refused_port)
    assert_not_sent(outcome)
    assert outcome.err_msg.startswith("connect failed: ")
    assert "refused" in outcome.err_msg.lower()


def test_starttls_required_but_not_offered_sends_no_password(sender,
                                                             smtpd_factory):
    # A plain server that would take the login in clear text.
    server = smtpd_factory("plain", user="nasuser", password=PASSWORD)
    outcome = sender.send(server, ssl=1, auth_type=1, user="nasuser",
                          pass_=PASSWORD)
    assert_not_sent(outcome, PASSWORD)
    assert outcome.err_msg.startswith("TLS failed: ")
    assert server.auth_commands == [] and server.auth_attempts == []
    assert server.messages == []


@pytest.mark.parametrize("mode,port", [("starttls", 0), ("tls", 465)])
def test_an_untrusted_certificate_is_refused(sender, smtpd_factory,
                                             untrusted_tls, mode, port):
    server = smtpd_factory(mode, port=port, pki=untrusted_tls, user="nasuser",
                           password=PASSWORD)
    outcome = sender.send(server, auth_type=1, user="nasuser", pass_=PASSWORD)
    assert_not_sent(outcome, PASSWORD)
    assert outcome.err_msg.startswith("TLS failed: ")
    assert server.auth_attempts == [] and server.messages == []


def test_without_the_ca_setting_the_system_trust_store_decides(
        sender, smtpd_factory):
    sender.set_setting("smtp_ca_file", "")
    server = smtpd_factory("starttls")
    outcome = sender.send(server)
    assert_not_sent(outcome)
    assert outcome.err_msg.startswith("TLS failed: ")


@pytest.mark.parametrize("stall", ["greeting", "data"])
def test_a_stalled_server_is_given_up_after_the_configured_time(
        sender, smtpd_factory, stalling_port, stall):
    sender.set_setting("smtp_timeout", "2")
    sender.set_setting("smtp_data_timeout", "10")
    if stall == "greeting":
        outcome = sender.send(None, port=stalling_port)
        stage = "connect"
    else:
        server = smtpd_factory("plain", stall_data=True)
        outcome = sender.send(server)
        stage = "data"
    assert_not_sent(outcome)
    assert outcome.err_msg.startswith(f"{stage} failed: ")
    if stall == "greeting":
        assert "sent no greeting within 2 s" in outcome.err_msg
    else:
        assert re.search(r"time(d )?out", outcome.err_msg.lower())
    # A safety bound far below the 60 s default, not a speed figure.
    assert outcome.elapsed < 30


# Refusals before anything is sent --------------------------------------


@pytest.mark.parametrize("fields,want", [
    (dict(sender_name="Box\r\nBcc: victim@example.com"),
     "sender name holds a line break"),
    (dict(subject_prefix="x\nBcc: victim@example.com"),
     "subject prefix holds a line break"),
    (dict(sender_mail="a@b.c\r\nRCPT TO:<victim@example.com>"),
     "sender address holds a line break"),
    (dict(mail1="admin@example.com\r\nRCPT TO:<victim@example.com>"),
     "first recipient holds a line break"),
    (dict(mail2="x@example.com\n"), "second recipient holds a line break"),
    (dict(server="127.0.0.1\r\n"), "server name holds a line break"),
    (dict(server="evil.example/x@127.0.0.1"), "not a host name"),
    (dict(port=0), "invalid port"),
])
def test_refuses_unsafe_material_without_connecting(sender, smtpd_factory,
                                                    fields, want):
    server = smtpd_factory("plain")
    outcome = sender.send(server, **fields)
    assert_not_sent(outcome)
    assert want in outcome.err_msg
    assert server.ehlo_count == 0 and server.messages == []


@pytest.mark.parametrize("message,subject", [
    (b"WelcomeMail", None), (None, None), (b"TestMail", b"subject")])
def test_refuses_unknown_messages(sender, smtpd_factory, message, subject):
    server = smtpd_factory("plain")
    outcome = sender.send(server, message=message, subject=subject)
    assert_not_sent(outcome)
    assert server.ehlo_count == 0


def test_unreadable_settings_fail_without_sending(sender, smtpd_factory):
    settings = sender.root / "usr/nivo/etc/nivosmtp.conf"
    settings.unlink()
    settings.mkdir()  # a folder where the file should be
    server = smtpd_factory("plain")
    outcome = sender.send(server)
    assert_not_sent(outcome)
    assert "nivosmtp.conf" in outcome.err_msg
    assert server.ehlo_count == 0


def test_the_error_file_is_written_only_when_the_caller_made_it(
        sender, refused_port):
    outcome = sender.send(None, port=refused_port, touch=False)
    assert outcome.rc == -1 and outcome.code == MAIL_NOT_SENT
    assert not sender.error_file_exists()


def test_success_after_failure_clears_the_last_error(sender, smtpd_factory,
                                                     refused_port):
    assert sender.send(None, port=refused_port).code == MAIL_NOT_SENT
    server = smtpd_factory("plain")
    outcome = sender.send(server)
    assert outcome.rc == 0 and outcome.code == 0


# Concurrent test mails ------------------------------------------------


def send_together(sender, targets):
    """Sends to every (server, fields) of `targets` at once, one thread
    each; the outcomes in the order given, and the order they ended in."""
    barrier = threading.Barrier(len(targets))
    outcomes, ended, lock = [None] * len(targets), [], threading.Lock()

    def run(index, target, fields):
        barrier.wait()
        outcomes[index] = sender.send(target, **fields)
        with lock:
            ended.append(index)

    threads = [threading.Thread(target=run, args=(i, *t))
               for i, t in enumerate(targets)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return outcomes, ended


@pytest.mark.parametrize("delay,sent", [(4, True), (12, False)])
def test_the_reply_to_the_data_has_its_own_time_limit(
        sender, smtpd_factory, delay, sent):
    # smtp_timeout bounds every step but this one.
    sender.set_setting("smtp_timeout", "2")
    sender.set_setting("smtp_data_timeout", "10")
    server = smtpd_factory("plain", data_delay=delay)
    outcome = sender.send(server)
    assert len(server.messages) == 1
    if sent:
        assert outcome.sent, outcome.err_msg
        assert outcome.elapsed >= delay
    else:
        assert_not_sent(outcome)
        assert outcome.err_msg == (
            "data failed: timed out: no reply to the end of the message "
            "within 10 seconds (smtp_data_timeout)")
        assert 10 <= outcome.elapsed < 12


def test_concurrent_test_mails_each_keep_their_own_reason(
        sender, stalling_port, refused_port):
    # One error file per process would let the quick failure remove it
    # while the stalled sends still need it.
    sender.set_setting("smtp_timeout", "3")
    outcomes, ended = send_together(
        sender, [(None, dict(port=stalling_port))] * 3 +
        [(None, dict(port=refused_port))])
    for outcome in outcomes[:3]:
        assert_not_sent(outcome)
        assert "sent no greeting within 3 s" in outcome.err_msg
    assert_not_sent(outcomes[3])
    assert outcomes[3].err_msg.startswith("connect failed: nothing listens")
    assert ended[0] == 3, "the quick failure did not wait for the others"


def test_more_than_four_test_mails_at_once_are_answered_busy(
        sender, stalling_port):
    sender.set_setting("smtp_timeout", "3")
    outcomes, _ = send_together(sender, [(None, dict(port=stalling_port))] * 6)
    for outcome in outcomes:
        assert_not_sent(outcome)
    busy = [o for o in outcomes if o.err_msg.startswith("busy: ")]
    assert len(busy) == 2
    assert all("sent no greeting" in o.err_msg
               for o in outcomes if o not in busy)


if _PRELOAD:
    # This process cannot load the library: every case of this file runs in
    # a child that preloads the runtimes. Python's own allocations are no
    # leaks of ours.
    for _name in [name for name in globals() if name.startswith("test_")]:
        del globals()[_name]

    def test_every_case_under_the_sanitizer_runtime():
        env = dict(os.environ, NIVO_SANITIZER_PRELOADED="1",
                   LD_PRELOAD=":".join(_PRELOAD),
                   ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") +
                   ":detect_leaks=0")
        child = subprocess.run(
            [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
             __file__], env=env, cwd=os.path.dirname(__file__),
            capture_output=True, text=True, timeout=600)
        assert child.returncode == 0, child.stdout + child.stderr
