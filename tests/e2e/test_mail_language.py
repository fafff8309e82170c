"""The language of the device's own mails (Transport key notify_language)
through the real host and a real SMTP server: the test mail, a rule's test
notification and the limit's digest in German and Japanese, decoded and
compared whole; the key read, set and refused like the other keys."""
import email.policy
import email.utils
import re
import socket
import time
from datetime import datetime
from zoneinfo import ZoneInfo

import pytest

from support import mailqueue as mq
from support.state import codes_and_texts, events, last_event_id, read_conf

TRANSPORT = "NIVO.Core.Notification.Mail.Transport"
MAIL = "NIVO.Core.Notification.Mail"
RULES = "NIVO.Core.Notification.Rules"
ZONE = "Europe/Berlin"
LANGUAGE_EVENT = 0x11802014


def host_name():
    name = socket.gethostname()
    plain = re.fullmatch(r"[A-Za-z0-9.-]{1,253}", name)
    return name if plain else "localhost"


def moment(language, unix):
    """A moment as the mails of `language` write it, in ZONE."""
    local = datetime.fromtimestamp(unix, ZoneInfo(ZONE))
    minutes = int(local.utcoffset().total_seconds()) // 60
    zone = "UTC" if minutes == 0 else "UTC%s%02d:%02d" % (
        "-" if minutes < 0 else "+", abs(minutes) // 60, abs(minutes) % 60)
    form = {"de": "%d.%m.%Y, %H:%M:%S", "ja": "%Y年%m月%d日 %H:%M:%S"}[language]
    return local.strftime(form) + " " + zone


@pytest.fixture
def device(host, smtpd_factory):
    """The host in ZONE with mail to a plain local server."""
    (host.device_path("/etc/") / "timezone").write_text(ZONE + "\n")
    server = smtpd_factory("plain")
    mq.configure(host, server)
    return host, server


def set_language(host, language):
    status, answer = host.call(TRANSPORT, "set", {"notify_language": language})
    assert status == 200 and answer["success"], answer
    return answer["data"]


def strict(received):
    """The mail parsed strictly: no defect, every header line short and
    ASCII, a UTF-8 text body."""
    message = email.message_from_bytes(received.data,
                                       policy=email.policy.strict)
    assert not message.defects
    head = received.data.split(b"\r\n\r\n", 1)[0]
    for line in head.split(b"\r\n"):
        assert len(line) <= 78 and line.isascii(), line
    assert message.get_content_type() == "text/plain"
    assert message.get_content_charset() == "utf-8"
    assert message["Content-Transfer-Encoding"] == "quoted-printable"
    return message


def test_the_language_is_read_set_and_recorded_like_the_other_keys(host):
    status, answer = host.call(TRANSPORT, "get")
    assert answer["data"]["notify_language"] == "en"
    revision = answer["data"]["revision"]
    before = last_event_id(host)
    data = set_language(host, "zh-CN")
    assert data["notify_language"] == "zh-CN"
    assert read_conf(host, "/usr/nivo/etc/nivosmtp.conf")[
        "notify_language"] == "zh-CN"
    assert codes_and_texts(events(host, before)) == [(LANGUAGE_EVENT, "zh-CN")]
    # The revision covers it: a page that read before is told.
    assert data["revision"] != revision
    status, answer = host.call(TRANSPORT, "set", {"notify_language": "de",
                                                  "revision": revision})
    assert answer["error"]["code"] == 4602
    assert host.call(TRANSPORT, "get")[1]["data"]["notify_language"] == "zh-CN"


@pytest.mark.parametrize("value", ["english", "DE", "zh-cn", "zh", "", 5, None])
def test_another_language_is_refused_naming_the_key(host, value):
    before = last_event_id(host)
    status, answer = host.call(TRANSPORT, "set", {"notify_language": value})
    assert answer["success"] is False
    assert answer["error"]["code"] == 4600
    assert answer["error"]["data"]["param"] == "notify_language"
    assert answer["error"]["data"]["reason"]
    assert host.call(TRANSPORT, "get")[1]["data"]["notify_language"] == "en"
    assert events(host, before) == []


def test_a_language_written_by_hand_that_has_no_texts_reads_as_english(
        device):
    host, server = device
    host.write_conf("/usr/nivo/etc/nivosmtp.conf", "notify_language", "tlh")
    assert host.call(TRANSPORT, "get")[1]["data"]["notify_language"] == "en"
    status, answer = host.call(MAIL, "send_test", {
        "smtp_info": {"server": "127.0.0.1", "port": server.port,
                      "ssl": False}, "mail": ["admin@example.com"]})
    assert answer["success"], answer
    [received] = server.messages
    assert str(received.message["Subject"]) == "Test message from " + \
        host_name()
    assert received.message["Content-Transfer-Encoding"] == "7bit"


TEST_MAIL = {
    "de": ("[NAS] Testmail von {host}",
           "Dies ist eine Testmail der Mail-Benachrichtigung von {host}.\n\n"
           "Sie wurde am {moment} gesendet, um zu prüfen, ob\n"
           "Benachrichtigungen ihre Empfänger mit diesen SMTP-Einstellungen\n"
           "erreichen: Der Server hat die Verbindung und diese Mail "
           "angenommen.\n\nEine Antwort ist nicht nötig.\n"),
    "ja": ("[NAS] {host}からのテストメール",
           "これは{host}のメール通知から送信されたテストメールです。\n\n"
           "{moment}に送信されました。このSMTP設定で通知メールが\n"
           "受信者に届くことを確認するためのものです。サーバーは接続と\n"
           "このメールを受け付けました。\n\n返信は不要です。\n"),
}


@pytest.mark.parametrize("language", ["de", "ja"])
def test_the_test_mail_is_written_in_the_stored_language(device, language):
    host, server = device
    set_language(host, language)
    status, answer = host.call(MAIL, "send_test", {
        "smtp_info": {"server": "127.0.0.1", "port": server.port,
                      "ssl": False},
        "mail": ["admin@example.com"], "subject_prefix": "[NAS]"})
    assert answer["success"], answer
    [received] = server.messages
    message = strict(received)
    sent = email.utils.parsedate_to_datetime(message["Date"]).timestamp()
    subject, body = TEST_MAIL[language]
    assert str(message["Subject"]) == subject.format(host=host_name())
    assert message.get_content().replace("\r\n", "\n") == body.format(
        host=host_name(), moment=moment(language, sent))


RULE_TEST = {
    "de": ("Test über die Regel nacht",
           "Dies ist eine Test-Benachrichtigung von {host}, gesendet über die "
           "Benachrichtigungsregel „nacht“.\n"),
    "ja": ("ルールnachtのテスト",
           "これは{host}からのテスト通知で、通知ルール「nacht」を通して"
           "送信されました。\n"),
}


@pytest.mark.parametrize("language", ["de", "ja"])
def test_a_rules_test_notification_is_written_in_the_stored_language(
        device, language):
    host, server = device
    set_language(host, language)
    status, answer = host.call(RULES, "set", {"rule": {
        "name": "nacht", "groups": ["default"], "min_severity": "info"}})
    assert answer["success"], answer
    status, answer = host.call(RULES, "test", {"name": "nacht"})
    assert answer["success"], answer
    [received] = server.messages
    message = strict(received)
    subject, body = RULE_TEST[language]
    assert str(message["Subject"]) == mq.PREFIX + " " + subject
    assert message.get_content().replace("\r\n", "\n") == body.format(
        host=host_name())


DIGEST = {
    "de": ("2 Benachrichtigungen von der Mail-Grenze zurückgehalten",
           "Es kamen mehr Benachrichtigungen, als die Grenze von 1 Mail pro "
           "3600 Sekunden zulässt. Diese wurden zurückgehalten und werden "
           "zusammen gesendet:\n",
           "\n--- {index} von 2, {moment}: {subject}\n\n{body}\n"),
    "ja": ("メールの上限により保留された通知2件",
           "メールの上限（3600秒あたり1通）を超える通知が届きました。"
           "以下の通知は保留され、まとめて送信されます:\n",
           "\n--- {index}/2、{moment}: {subject}\n\n{body}\n"),
}
FIRST = "磁盘 2 的温度超过了 70 °C，请尽快检查设备的风扇和散热情况，以免数据丢失"
NOTICES = [("温度警告：ディスク 2 が 70 °C を超えました", "ディスク 2 の温度を確認してください。"),
           ("Lüfter 2 steht", "Bitte das Gehäuse prüfen.")]


@pytest.mark.parametrize("language", ["de", "ja"])
def test_the_limits_digest_is_written_in_the_stored_language(
        device, language):
    host, server = device
    set_language(host, language)
    mq.configure(host, server, notify_limit=1, notify_limit_window=3600)
    # The one that goes out alone: a long Chinese subject, folded.
    mq.notify(host, "--subject", FIRST, "--body", "goes out alone")
    mq.wait_until(lambda: server.messages, what="the first mail")
    assert str(strict(server.messages[0])["Subject"]) == \
        mq.PREFIX + " " + FIRST
    for subject, body in NOTICES:
        result = mq.notify(host, "--subject", subject, "--body", body)
        assert result.returncode == 0, result.stderr
    mq.wait_until(lambda: sum(r["status"] == "held" for r in mq.rows(host))
                  == 2, what="two held")
    host.write_conf(mq.SMTP_CONF, "notify_limit_window", 1)
    mq.wait_until(lambda: len(server.messages) == 2, timeout=30,
                  what="the digest")
    time.sleep(0.5)
    assert len(server.messages) == 2
    message = strict(server.messages[1])
    rows = sorted((r for r in mq.rows(host) if r["subject"] != FIRST),
                  key=lambda r: r["id"])
    subject, opening, entry = DIGEST[language]
    assert str(message["Subject"]) == mq.PREFIX + " " + subject
    want = opening + "".join(
        entry.format(index=i + 1, moment=moment(language, row["queued_at"]),
                     subject=NOTICES[i][0], body=NOTICES[i][1])
        for i, row in enumerate(rows))
    assert message.get_content().replace("\r\n", "\n") == want
