"""Local mail arrives whole: what programs hand to nivo-sendmail (mutt and
s-nail with an attachment, cron printing Latin-1, git send-email, a message
without a header) reaches a real SMTP server (aiosmtpd) with its MIME
structure, its attachment's bytes and its threading fields, and only the
device's rewrites."""
import email
import email.policy
import os
import random
import shutil
import socket
import subprocess

import pytest

from support import mailqueue as mq


def wait_for(server, count):
    return mq.wait_until(lambda: len(server.messages) >= count and
                         server.messages, what="%d mails" % count)


def strict(received):
    """The mail as a strict reader sees it, and its raw bytes."""
    raw = received.data
    assert all(b < 0x80 for b in raw), "8-bit bytes went out"
    assert all(len(line) <= 998 for line in raw.split(b"\r\n"))
    return email.message_from_bytes(raw, policy=email.policy.strict)


def text_of(part):
    """The decoded text with LF line ends."""
    return part.get_content().replace("\r\n", "\n")


def attachment_bytes(message):
    [part] = [p for p in message.walk()
              if p.get_content_disposition() == "attachment"]
    return part.get_filename(), part.get_payload(decode=True)


def pdf_like(size=40000):
    rng = random.Random(25)
    return b"%PDF-1.4\n" + bytes(rng.randrange(256) for _ in range(size))


def test_a_multipart_with_an_attachment_arrives_intact(host, smtpd_factory):
    server = smtpd_factory("plain")
    mq.configure(host, server)
    pdf = pdf_like()
    outer = email.message.EmailMessage()
    outer["From"] = "Operator <op@home.example>"
    outer["To"] = "admin@example.org"
    outer["Subject"] = "Prüfbericht"
    outer["Message-ID"] = "<report.1@home.example>"
    outer["Bcc"] = "audit@example.net"
    outer.set_content("Der Bericht hängt an.\n", cte="8bit")
    outer.add_attachment(pdf, maintype="application", subtype="pdf",
                         filename="report.pdf")
    raw = outer.as_bytes(policy=email.policy.SMTP)
    result = mq.sendmail(host, "-t", "-i", input=raw)
    assert result.returncode == 0, result.stderr
    # The Bcc recipient gets a copy of its own, in no fixed order.
    copies = {tuple(m.rcpt_tos): m for m in wait_for(server, 2)}
    assert set(copies) == {("admin@example.org",), ("audit@example.net",)}
    received = copies[("admin@example.org",)]
    message = strict(received)
    assert message.get_content_type() == "multipart/mixed"
    assert attachment_bytes(message) == ("report.pdf", pdf)
    assert text_of(message.get_body(("plain",))) == (
        "Der Bericht hängt an.\n")
    assert str(message["Subject"]) == mq.PREFIX + " Prüfbericht"
    assert message["From"].addresses[0].addr_spec == mq.SENDER_MAIL
    assert str(message["Reply-To"]) == "Operator <op@home.example>"
    assert message["Message-ID"] == "<report.1@home.example>"
    assert "Bcc" not in message
    assert b"audit@example.net" not in received.data
    assert message["Auto-Submitted"] == "auto-generated"


def test_the_latin_1_cron_job_s_mails_all_arrive_readable(host,
                                                          smtpd_factory):
    server = smtpd_factory("plain")
    mq.configure(host, server, mail=("ops@example.com",))
    lines = ["Température disque: 51°C", "Lüfter 2: 1200 U/min",
             "Größe: 12 GiB frei", "café ½ plein", "€ 5 — “fin”",
             "ÅÄÖ åäö ñ"]
    for line in lines:
        # What cron writes, under its UTF-8 label, of a job printing Latin-1
        # (Windows-1252 for the quotes and the euro).
        mail = (b"From: root (Cron Daemon)\nTo: root\n"
                b"Subject: Cron <root@nas> /usr/local/bin/report\n"
                b"MIME-Version: 1.0\n"
                b"Content-Type: text/plain; charset=UTF-8\n"
                b"Content-Transfer-Encoding: 8bit\n"
                b"X-Cron-Env: <SHELL=/bin/sh>\n\n" +
                line.encode("cp1252") + b"\n")
        result = mq.sendmail(host, "-FCronDaemon", "-i", "-B8BITMIME",
                             "-oem", "root", input=mail)
        assert result.returncode == 0, (line, result.stderr)
    received = wait_for(server, len(lines))
    texts = sorted(text_of(strict(r)) for r in received)
    assert texts == sorted(line + "\n" for line in lines)
    for r in received:
        assert r.rcpt_tos == ["ops@example.com"]
        assert strict(r)["To"] == "ops@example.com"  # not "root"


def test_git_send_email_keeps_its_threading(host, smtpd_factory):
    server = smtpd_factory("plain")
    mq.configure(host, server)
    patch = (b"From: Dev One <dev@code.example>\n"
             b"To: admin@example.org\n"
             b"Cc: list@code.example\n"
             b"Subject: [PATCH v2 2/3] tools: keep the queue id\n"
             b"Date: Tue, 22 Dec 2026 16:00:00 +0000\n"
             b"Message-ID: <20261222160000.2-3-dev@code.example>\n"
             b"X-Mailer: git-send-email 2.39.5\n"
             b"In-Reply-To: <20261222160000.0-3-dev@code.example>\n"
             b"References: <20261222155000.1-1-dev@code.example>\n"
             b" <20261222160000.0-3-dev@code.example>\n"
             b"MIME-Version: 1.0\n"
             b"Content-Transfer-Encoding: 8bit\n\n"
             b"Signed-off-by: Dev One <dev@code.example>\n---\n"
             b" tools/queue.c | 2 +-\n\n"
             b"diff --git a/tools/queue.c b/tools/queue.c\n"
             b"-\tint id;\n+\tlong long id;\n")
    result = mq.sendmail(host, "-i", "admin@example.org", "list@code.example",
                         input=patch)
    assert result.returncode == 0, result.stderr
    [received] = wait_for(server, 1)
    message = strict(received)
    assert message["Message-ID"] == "<20261222160000.2-3-dev@code.example>"
    assert message["In-Reply-To"] == "<20261222160000.0-3-dev@code.example>"
    assert message["References"] == (
        "<20261222155000.1-1-dev@code.example> "
        "<20261222160000.0-3-dev@code.example>")
    assert message["Date"] == "Tue, 22 Dec 2026 16:00:00 +0000"
    assert (message["To"], message["Cc"]) == ("admin@example.org",
                                              "list@code.example")
    assert str(message["Subject"]) == (
        mq.PREFIX + " [PATCH v2 2/3] tools: keep the queue id")
    assert received.data.endswith(b"\r\n-\tint id;\r\n+\tlong long id;\r\n")
    assert sorted(received.rcpt_tos) == ["admin@example.org",
                                         "list@code.example"]


@pytest.mark.parametrize("name,mail,subject,text", [
    ("no header at all", b"SMART error on /dev/sda: failing\nCaf\xc3\xa9\n",
     None, "SMART error on /dev/sda: failing\nCafé\n"),
    ("a broken header line ends the header",
     b"Subject: ok\nbroken header line\n\nbody\n", "ok",
     "broken header line\n\nbody\n"),
    ("a line break in an encoded word is cleaned",
     b"Subject: =?UTF-8?Q?a=0D=0ABcc:_x@evil.example?=\n\nbody\n",
     "a Bcc: x@evil.example", "body\n"),
    ("a body not valid in its charset is read as Windows-1252",
     b"Subject: s\nContent-Type: text/plain; charset=koi8-r\n\n\x93x\x94\n",
     "s", None),
])
def test_what_was_refused_arrives(host, smtpd_factory, name, mail, subject,
                                  text):
    server = smtpd_factory("plain")
    mq.configure(host, server)
    result = mq.sendmail(host, "-i", "root", input=mail)
    assert (result.returncode, result.stderr) == (0, b""), name
    [received] = wait_for(server, 1)
    message = strict(received)
    if subject is None:
        subject = "Message from %s (no subject)" % socket.gethostname()
    assert str(message["Subject"]) == mq.PREFIX + " " + subject, name
    if text is not None:
        assert text_of(message) == text, name
    else:  # koi8-r reads any byte: the label stays, the text travels
        assert message.get_content_charset() == "koi8-r", name
        assert message.get_payload(decode=True) == b"\x93x\x94\r\n", name
    assert "x@evil.example" not in received.rcpt_tos


def mua_env(tmp_path, host):
    home = tmp_path / "home"
    home.mkdir(exist_ok=True)
    env = dict(os.environ, HOME=str(home), NIVO_ROOT=str(host.root),
               MAIL=str(home / "mbox"), LC_ALL="C.UTF-8")
    return env


@pytest.mark.parametrize("program", ["mutt", "s-nail"])
def test_a_mail_program_s_attachment_arrives_intact(host, smtpd_factory,
                                                    tmp_path, program):
    if shutil.which(program) is None:
        pytest.skip(program + " is not installed")
    server = smtpd_factory("plain")
    mq.configure(host, server)
    pdf = tmp_path / "report.pdf"
    pdf.write_bytes(pdf_like())
    sendmail = mq.tool("nivo-sendmail")
    if program == "mutt":
        command = ["mutt", "-n", "-F", "/dev/null",
                   "-e", "set sendmail=\"%s\"" % sendmail,
                   "-e", "set from=op@home.example", "-e", "set use_from",
                   "-e", "set record=", "-e", "set copy=no",
                   "-e", "set charset=utf-8", "-e", "set send_charset=utf-8",
                   "-s", "Prüfbericht", "-a", str(pdf), "--",
                   "admin@example.org"]
    else:
        command = ["s-nail", "-:/", "-Sv15-compat", "-Smta=" + sendmail,
                   "-Ssendwait", "-Sttycharset=utf-8",
                   "-rop@home.example", "-s", "Prüfbericht", "-a", str(pdf),
                   "admin@example.org"]
    done = subprocess.run(command, input="Der Bericht hängt an.\n".encode(),
                          capture_output=True, env=mua_env(tmp_path, host),
                          timeout=60)
    assert done.returncode == 0, done.stderr
    [received] = wait_for(server, 1)
    message = strict(received)
    assert attachment_bytes(message) == ("report.pdf", pdf.read_bytes())
    assert str(message["Subject"]) == mq.PREFIX + " Prüfbericht"
    assert message["Reply-To"].addresses[0].addr_spec == "op@home.example"
    assert "Der Bericht hängt an." in text_of(message.get_body(("plain",)))


def test_a_rules_subject_template_replaces_only_the_subject(host,
                                                            smtpd_factory):
    server = smtpd_factory("plain")
    mq.configure(host, server)
    for api, params in (
            ("NIVO.Core.Notification.Groups",
             {"group": {"name": "oncall",
                        "addresses": ["oncall@example.org"]}}),
            ("NIVO.Core.Notification.Rules",
             {"rule": {"name": "default", "enabled": False,
                       "min_severity": "info", "groups": ["default"]}}),
            ("NIVO.Core.Notification.Rules",
             {"rule": {"name": "local", "events": ["LocalMail"],
                       "min_severity": "info", "groups": ["oncall"],
                       "subject_template": "Mail on {{hostname}}: {{title}}",
                       "body_template": "not the body"}})):
        status, answer = host.call(api, "set", params)
        assert status == 200 and answer["success"], answer
    pdf = pdf_like(3000)
    outer = email.message.EmailMessage()
    outer["From"] = "op@home.example"
    outer["To"] = "root"
    outer["Subject"] = "=?utf-8?q?Pr=C3=BCfbericht?="
    outer.set_content("see the attachment\n")
    outer.add_attachment(pdf, maintype="application", subtype="pdf",
                         filename="r.pdf")
    result = mq.sendmail(host, "-t", input=outer.as_bytes())
    assert result.returncode == 0, result.stderr
    [received] = wait_for(server, 1)
    message = strict(received)
    assert received.rcpt_tos == ["oncall@example.org"]
    subject = str(message["Subject"])
    assert subject.startswith(mq.PREFIX + " Mail on ") and \
        subject.endswith(": Prüfbericht"), subject
    assert attachment_bytes(message) == ("r.pdf", pdf)
    assert text_of(message.get_body(("plain",))) == "see the attachment\n"
