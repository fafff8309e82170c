// Local mail as it goes out: what of the message is kept byte for byte,
// what the device rewrites, and what is re-encoded, over messages as the
// device's programs write them.
#include "message/local_mail.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "message/local_subject.h"
#include "message/mime_entity.h"

namespace nivo::syslib {
namespace {

// Build passes this as the content's date. A message without a Date of its own, such as the cron
// one, must go out with it; one that has a Date keeps that instead.
constexpr std::time_t kQueued = 1797957473;  // 2026-12-22 16:37:53 UTC

// A PDF's first bytes, with binary ones, in base64 as mutt writes it.
constexpr char kPdfBase64[] =
    "JVBERi0xLjQKJcOkw7zDtsOfCjIgMCBvYmoKPDwvTGVuZ3RoIDMgMCBSL0ZpbHRlci9GbGF0\n"
    "ZURlY29kZT4+CnN0cmVhbQp4nCvkMlAwtDDSMzJSMDIwMDBVMDEzM1FISeEyAAB/4QXJCmVu\n"
    "ZHN0cmVhbQplbmRvYmoK\n";

// Two parts that need different treatment: the text part holds an 8-bit letter and has to become
// quoted-printable, while the PDF part is base64 already and must come out with the same lines.
// The boundary holds a slash and is quoted, so it also has to survive as written.
std::string MuttMultipart() {
  return std::string(
             "Date: Tue, 22 Dec 2026 17:01:02 +0100\n"
             "From: Operator <op@home.example>\n"
             "To: admin@example.org\n"
             "Subject: =?utf-8?Q?Pr=C3=BCfbericht?= for pool tank\n"
             "Message-ID: <20261222160102.GA1234@nas.home.example>\n"
             "MIME-Version: 1.0\n"
             "Content-Type: multipart/mixed; boundary=\"J2SCkAp4GZ/dPZZf\"\n"
             "Content-Disposition: inline\n"
             "User-Agent: Mutt/2.2.9 (2022-11-12)\n"
             "\n"
             "\n"
             "--J2SCkAp4GZ/dPZZf\n"
             "Content-Type: text/plain; charset=utf-8\n"
             "Content-Disposition: inline\n"
             "Content-Transfer-Encoding: 8bit\n"
             "\n"
             "Der Bericht h\xc3\xa4ngt an.\n"
             "\n"
             "--J2SCkAp4GZ/dPZZf\n"
             "Content-Type: application/pdf\n"
             "Content-Disposition: attachment; filename=\"report.pdf\"\n"
             "Content-Transfer-Encoding: base64\n"
             "\n") +
         kPdfBase64 +
         "\n"
         "--J2SCkAp4GZ/dPZZf--\n";
}

// Plain ASCII with short lines, so nothing needs another encoding and the 7bit label stays. From
// is the last field here, which shows that the rewriting does not depend on the order of the
// fields.
constexpr char kSnail[] =
    "Date: Tue, 22 Dec 2026 17:05:00 +0100\n"
    "To: admin@example.org\n"
    "Subject: backup done\n"
    "Message-ID: <20261222160500.AbCdE%root@nas>\n"
    "User-Agent: s-nail v14.9.24\n"
    "MIME-Version: 1.0\n"
    "Content-Type: text/plain; charset=us-ascii\n"
    "Content-Transfer-Encoding: 7bit\n"
    "From: root <root@nas>\n"
    "\n"
    "backup of /srv finished\n";

// The first line is an mbox separator, "From " without a colon, and must not go out as part of the
// header. References is folded over two lines and keeps its fold. The body's leading dot is
// expected single: no dot is doubled in the text built here.
constexpr char kGitPatch[] =
    "From 1a2b3c4d5e6f Mon Sep 17 00:00:00 2001\n"
    "From: Dev One <dev@code.example>\n"
    "To: admin@example.org\n"
    "Cc: list@code.example\n"
    "Subject: [PATCH v2 2/3] tools: keep the queue id\n"
    "Date: Tue, 22 Dec 2026 16:00:00 +0000\n"
    "Message-ID: <20261222160000.2-3-dev@code.example>\n"
    "In-Reply-To: <20261222160000.0-3-dev@code.example>\n"
    "References: <20261222155000.1-1-dev@code.example>\n"
    " <20261222160000.0-3-dev@code.example>\n"
    "MIME-Version: 1.0\n"
    "Content-Transfer-Encoding: 8bit\n"
    "\n"
    "---\n"
    " tools/queue.c | 2 +-\n"
    "\n"
    ".leading dot stays\n";

// cron writing what a Latin-1 job printed, under a UTF-8 label.
constexpr char kCronLatin1[] =
    "From: root (Cron Daemon)\n"
    "To: root\n"
    "Subject: Cron <root@nas> /usr/local/bin/report\n"
    "MIME-Version: 1.0\n"
    "Content-Type: text/plain; charset=UTF-8\n"
    "Content-Transfer-Encoding: 8bit\n"
    "X-Cron-Env: <SHELL=/bin/sh>\n"
    "\n"
    "Temp\xe9rature disque: 51\xb0"
    "C\n";

// The first line has no colon, so there is no header and both lines are body. Subject, To and the
// MIME fields all have to be supplied, and the UTF-8 letter makes the body quoted-printable.
constexpr char kHeaderless[] =
    "smartd found a problem\n"
    "on /dev/sda: Caf\xc3\xa9\n";

// Bcc and Return-Path must be dropped. The 8-bit byte sits in a message inside a part, so the
// encoding has to reach into message/rfc822: it becomes =E0 under the inner iso-8859-1 label,
// which stays, and the inner header gains a Content-Transfer-Encoding.
constexpr char kForward[] =
    "From: admin@home.example\n"
    "To: ops@example.org\n"
    "Subject: Fwd: alert\n"
    "Bcc: hidden@example.net\n"
    "Return-Path: <admin@home.example>\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=outer\n"
    "\n"
    "--outer\n"
    "Content-Type: text/plain\n"
    "\n"
    "See below.\n"
    "--outer\n"
    "Content-Type: message/rfc822\n"
    "\n"
    "From: ups@home.example\n"
    "Subject: on battery\n"
    "Content-Type: text/plain; charset=iso-8859-1\n"
    "\n"
    "Batterie \xe0 80%\n"
    "--outer--\n";

// One message and what must and must not be found in the text built from it.
struct Case {
  char const* name;
  std::string original;
  std::vector<std::string> recipients;
  std::optional<std::string> reply_to;
  // Searched for as plain substrings, so each needs CRLF line ends; a run of lines also proves
  // that nothing was put between them.
  std::vector<std::string> kept;    // lines (or runs of lines) as they go
  std::vector<std::string> absent;  // text that must not go out
};

// In the cron row the bytes are not valid UTF-8 despite the label, so they are converted: E9
// becomes =C3=A9 and B0 becomes =C2=B0, and the UTF-8 label is then true. In the patch row the
// absent Message-ID is the start of the one Build supplies, which must give way to the message's
// own.
std::vector<Case> Cases() {
  return {
      {"mutt multipart with a PDF",
       MuttMultipart(),
       {"admin@example.org"},
       "op@home.example",
       {"Reply-To: Operator <op@home.example>\r\n",
        "Subject: [NAS] =?utf-8?Q?Pr=C3=BCfbericht?= for pool tank\r\n",
        "Message-ID: <20261222160102.GA1234@nas.home.example>\r\n",
        "Date: Tue, 22 Dec 2026 17:01:02 +0100\r\n",
        "To: admin@example.org\r\n",
        "Content-Type: multipart/mixed; boundary=\"J2SCkAp4GZ/dPZZf\"\r\n",
        "\r\n--J2SCkAp4GZ/dPZZf\r\nContent-Type: application/pdf\r\n"
        "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n"
        "JVBERi0xLjQKJcOkw7zDtsOfCjIgMCBvYmoKPDwvTGVuZ3RoIDMgMCBSL0ZpbHRlci9GbG"
        "F0\r\n"
        "ZURlY29kZT4+CnN0cmVhbQp4nCvkMlAwtDDSMzJSMDIwMDBVMDEzM1FISeEyAAB/"
        "4QXJCmVu\r\n"
        "ZHN0cmVhbQplbmRvYmoK\r\n\r\n--J2SCkAp4GZ/dPZZf--\r\n",
        "Content-Type: text/plain; charset=utf-8\r\n"
        "Content-Disposition: inline\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
        "Der Bericht h=C3=A4ngt an.\r\n\r\n--J2SCkAp4GZ/dPZZf\r\n"},
       {"From: Operator", "Auto-Submitted: auto-generated\r\nMIME-Version",
        "8bit"}},
      {"s-nail text",
       kSnail,
       {"admin@example.org"},
       "root@nas",
       {"Reply-To: root <root@nas>\r\n", "Subject: [NAS] backup done\r\n",
        "Message-ID: <20261222160500.AbCdE%root@nas>\r\n",
        "Content-Transfer-Encoding: 7bit\r\n",
        "\r\n\r\nbackup of /srv finished\r\n"},
       {"From: root"}},
      {"git send-email patch",
       kGitPatch,
       {"admin@example.org", "list@code.example"},
       "dev@code.example",
       {"To: admin@example.org\r\nCc: list@code.example\r\n",
        "Subject: [NAS] [PATCH v2 2/3] tools: keep the queue id\r\n",
        "Message-ID: <20261222160000.2-3-dev@code.example>\r\n"
        "In-Reply-To: <20261222160000.0-3-dev@code.example>\r\n"
        "References: <20261222155000.1-1-dev@code.example>\r\n"
        " <20261222160000.0-3-dev@code.example>\r\n",
        "Date: Tue, 22 Dec 2026 16:00:00 +0000\r\n",
        "\r\n---\r\n tools/queue.c | 2 +-\r\n\r\n.leading dot stays\r\n"},
       {"From 1a2b", "Message-ID: <20261222163753"}},
      {"cron job printing Latin-1",
       kCronLatin1,
       {"ops@example.com"},
       std::nullopt,
       {"To: ops@example.com\r\n",
        "Subject: [NAS] Cron <root@nas> /usr/local/bin/report\r\n",
        "Content-Type: text/plain; charset=UTF-8\r\n",
        "Content-Transfer-Encoding: quoted-printable\r\n",
        "\r\nTemp=C3=A9rature disque: 51=C2=B0C\r\n",
        "X-Cron-Env: <SHELL=/bin/sh>\r\n",
        "Date: Tue, 22 Dec 2026 16:37:53 +0000\r\n",
        "Message-ID: <20261222163753.q1@nas.example>\r\n"},
       {"To: root", "Reply-To"}},
      {"no header at all",
       kHeaderless,
       {"ops@example.com"},
       std::nullopt,
       {"To: ops@example.com\r\n",
        "Subject: [NAS] Message from nas (no subject)\r\n",
        "MIME-Version: 1.0\r\n", "Content-Type: text/plain; charset=UTF-8\r\n",
        "Content-Transfer-Encoding: quoted-printable\r\n",
        "\r\nsmartd found a problem\r\non /dev/sda: Caf=C3=A9\r\n"},
       {}},
      {"message/rfc822 forward",
       kForward,
       {"ops@example.org"},
       "admin@home.example",
       {"Reply-To: admin@home.example\r\n", "To: ops@example.org\r\n",
        "--outer\r\nContent-Type: text/plain\r\n\r\nSee below.\r\n--outer\r\n"
        "Content-Type: message/rfc822\r\n\r\nFrom: ups@home.example\r\n"
        "Subject: on battery\r\n",
        "Content-Type: text/plain; charset=iso-8859-1\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
        "Batterie =E0 80%\r\n--outer--\r\n"},
       {"hidden@example.net", "Return-Path"}},
  };
}

// Builds a mail with fixed values for all that the queue supplies, so that a test can tell them
// from what the original brought: the id with q1 in it, the date kQueued and the subject with "(no
// subject)" appear when the message has none of its own.
Result<MailMessage> Build(std::string const& original,
                          std::vector<std::string> recipients,
                          std::optional<std::string> reply_to,
                          std::string prefix = "[NAS]") {
  NotificationContent content;
  content.subject = "Message from nas (no subject)";
  // Differs from every original, so the expected bodies can come from the original alone.
  content.body = "(the queue's view)";
  content.message_id = "<20261222163753.q1@nas.example>";
  content.date = kQueued;
  content.recipients = std::move(recipients);
  content.reply_to = std::move(reply_to);
  content.original = original;
  return BuildLocalMail(content, {"Storage Box", "box@example.com", prefix},
                        "nas");
}

// What every mail that goes out must be: CRLF lines of at most 998 bytes,
// 7-bit, one From (the stored sender) and one Subject.
void ExpectSendable(std::string const& text, char const* name) {
  // Bytes seen since the last line feed, including the CR that ends the line.
  std::size_t line = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed, and a byte such as E9 would then be negative and pass the test for
    // less than 0x80.
    unsigned char const c = static_cast<unsigned char>(text[i]);
    ASSERT_LT(c, 0x80) << name << " at " << i;
    if (c == '\r') {
      // With the check for LF below, this leaves no CR or LF outside a CRLF pair.
      ASSERT_TRUE(i + 1 < text.size() && text[i + 1] == '\n') << name;
    } else if (c == '\n') {
      ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << name;
      // The LF starts a new count and is not counted itself, hence the continue.
      line = 0;
      continue;
    }
    // 998 bytes of text and the CR make 999, so a line of 999 bytes of text fails when its CR is
    // counted.
    ASSERT_LE(++line, 999u) << name;
  }
  // The + 2 keeps the CRLF of the last field and leaves out the blank line, so nothing in the body
  // can count as a field.
  std::string const header = text.substr(0, text.find("\r\n\r\n") + 2);
  // Position 0 asks for more than presence: the stored sender has to be the very first field.
  EXPECT_EQ(header.find("From: \"Storage Box\" <box@example.com>\r\n"), 0u)
      << name;
  // Counts a name just where a line starts. The comparison adds 1 at the start of the header or
  // after a line feed and 0 elsewhere, so a "From:" inside some other field's value does not
  // count.
  auto count = [&](std::string const& field) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = header.find(field, at)) != std::string::npos;
         ++at)
      n += at == 0 || header[at - 1] == '\n';
    return n;
  };
  // Exactly one of each, whether the message brought the field or it had to be supplied; a second
  // one, from the original beside the device's, fails as much as a missing one.
  for (char const* field : {"From:", "Subject:", "Date:", "Message-ID:",
                            "MIME-Version:", "Auto-Submitted:"})
    EXPECT_EQ(count(field), 1u) << name << ": " << field;
  EXPECT_EQ(count("Bcc:"), 0u) << name;
}

TEST(LocalMail, KeepsWhatCameAndRewritesWhatTheDeviceMust) {
  for (Case const& c : Cases()) {
    Result<MailMessage> built = Build(c.original, c.recipients, c.reply_to);
    // A failed build has no text to look at, so the test ends here.
    ASSERT_TRUE(built.ok()) << c.name << ": " << built.status().message();
    std::string const& text = built.value().text;
    ExpectSendable(text, c.name);
    for (auto const& kept : c.kept)
      EXPECT_NE(text.find(kept), std::string::npos) << c.name << ": missing\n"
                                                    << kept << "\nin\n"
                                                    << text;
    for (auto const& absent : c.absent)
      EXPECT_EQ(text.find(absent), std::string::npos)
          << c.name << ": should not hold " << absent << "\n"
          << text;
    // The envelope's sender is the stored address, not the From of the message.
    EXPECT_EQ(built.value().envelope_from, "box@example.com") << c.name;
    // The envelope follows the recipients handed in, not the header: the Bcc address of the
    // forward is in neither.
    EXPECT_EQ(built.value().envelope_to, c.recipients) << c.name;
  }
}

// The rows pair a declared type with the bytes that really follow. Text in base64 is encoded with
// CRLF line ends, so its last bytes are 0D 0A; the attachment's bytes 01 FF 0A become Af8K, with
// the lone line feed kept. The Windows-1252 quote 93 becomes U+201C, written =E2=80=9C. A line of
// 1200 letters is cut after 75, since the closing = makes 76.
TEST(LocalMail, ReEncodesEightBitTextByWhatItIs) {
  struct Row {
    char const* name;
    std::string original;
    // Parts of the result; a row names the label and the encoding where both matter, since one
    // without the other would make the text unreadable.
    std::vector<std::string> kept;
  } const rows[] = {
      {"valid in its declared charset: the label stays",
       "To: a@example.org\nContent-Type: text/plain; charset=iso-8859-15\n"
       "\n\xa4 5\n",
       {"Content-Type: text/plain; charset=iso-8859-15\r\n",
        "quoted-printable\r\n", "\r\n\r\n=A4 5\r\n"}},
      {"not valid in it: read as Windows-1252",
       "To: a@example.org\nContent-Type: text/plain; charset=utf-8; "
       "format=flowed\n\n\x93quoted\x94\n",
       {"Content-Type: text/plain; charset=UTF-8; format=flowed\r\n",
        "\r\n=E2=80=9Cquoted=E2=80=9D\r\n"}},
      {"no charset, UTF-8 bytes",
       "To: a@example.org\n\n\xc3\xa9t\xc3\xa9\n",
       {"Content-Type: text/plain; charset=UTF-8\r\n"}},
      {"mostly not ASCII: base64",
       "To: a@example.org\nContent-Type: text/plain; charset=utf-8\n\n"
       "\xd0\xb4\xd0\xb8\xd1\x81\xd0\xba\n",
       {"Content-Transfer-Encoding: base64\r\n",
        "\r\n\r\n0LTQuNGB0LoNCg==\r\n"}},
      {"a malformed Content-Type is text/plain",
       "To: a@example.org\nContent-Type: garbage\n\ncaf\xe9\n",
       {"Content-Type: text/plain; charset=UTF-8\r\n", "\r\ncaf=C3=A9\r\n"}},
      {"an 8-bit attachment goes in base64",
       "To: a@example.org\nContent-Type: application/octet-stream\n"
       "Content-Transfer-Encoding: binary\n\n\x01\xff\n",
       {"Content-Type: application/octet-stream\r\n"
        "Content-Transfer-Encoding: base64\r\n",
        "\r\n\r\nAf8K\r\n"}},
      {"a line over 998 bytes",
       "To: a@example.org\n\n" + std::string(1200, 'x') + "\n",
       {"quoted-printable\r\n", "\r\n\r\n" + std::string(75, 'x') + "=\r\n"}},
      {"8-bit header text becomes encoded words",
       "To: a@example.org\nX-Note: L\xfc"
       "fter\n\nbody\n",
       {"X-Note: =?UTF-8?", "\r\n\r\nbody\r\n"}},
      {"a header line over 998 bytes is folded",
       "To: a@example.org\nReferences:" +
           [] {
             // Each id takes 45 bytes with its leading blank: 2 for " <", 30 letters and 13 for
             // "@example.org>". Forty of them make 1800 bytes, well over 998, and the blanks
             // between them are where the line can be folded without changing an id.
             std::string ids;
             for (int i = 0; i < 40; ++i)
               ids += " <" + std::string(30, static_cast<char>('a' + i % 26)) +
                      "@example.org>";
             return ids;
           }() +
           "\n\nbody\n",
       {"References: <aaaa", "@example.org>\r\n <"}},
      {"8-bit text in To: the recipients stand there instead",
       "To: J\xf6rg <j@example.org>\nCc: root\n\nbody\n",
       {"\r\nTo: a@example.org\r\n"}},
      {"control characters in header text are cleaned",
       "To: a@example.org\nX-Note: a\x07"
       "b\rc\n\nbody\n",
       {"X-Note: a b c\r\n"}},
  };
  // Each row goes to the same single recipient without a Reply-To, so the rows differ in the
  // original alone.
  for (auto const& row : rows) {
    Result<MailMessage> built =
        Build(row.original, {"a@example.org"}, std::nullopt);
    ASSERT_TRUE(built.ok()) << row.name;
    // Whatever encoding a row asks for, the mail must still be 7-bit with short lines.
    ExpectSendable(built.value().text, row.name);
    for (auto const& kept : row.kept)
      EXPECT_NE(built.value().text.find(kept), std::string::npos)
          << row.name << ": missing " << kept << " in\n"
          << built.value().text;
  }
}

// The queue lists LocalMessageId as the mail's Message-ID: it must be the
// one BuildLocalMail writes, whatever the field looks like.
TEST(LocalMail, TheOwnMessageIdIsTheOneTheMailCarries) {
  struct Row {
    char const* name;
    std::string original;
    // What LocalMessageId must return; nullopt means the message has no id of its own and the mail
    // carries the supplied one.
    std::optional<std::string> own;
    // When set, own is left nullopt in the row and the test asks just for the start of an encoded
    // word.
    bool encoded = false;  // own is RFC 2047 words, whatever their split
  } const rows[] = {
      {"none", "Subject: s\n\nbody\n", std::nullopt},
      {"plain", "Message-ID: <a.1@home.example>\n\nbody\n",
       "<a.1@home.example>"},
      {"CRLF, another case of name, blanks around",
       "message-id:   <b.2@home.example>  \r\n\r\nbody\r\n",
       "<b.2@home.example>"},
      {"an empty one, then a folded one",
       "Message-ID:\nMessage-ID:\n\t<c.3@home.example>\n\nbody\n",
       "<c.3@home.example>"},
      {"the first of two", "Message-ID: <d.4@x>\nMessage-ID: <d.5@x>\n\nb\n",
       "<d.4@x>"},
      {"after an mbox From line",
       "From op@home.example Tue Dec 22 16:00:00 2026\n"
       "Message-ID: <e.6@home.example>\n\nbody\n",
       "<e.6@home.example>"},
      {"a control character becomes a blank",
       "Message-ID: <f.7@home.example>\x01\n\nbody\n", "<f.7@home.example>"},
      {"8-bit text as the mail writes it",
       "Message-ID: <g.8@h\xc3\xb6me.example>\n\nbody\n", std::nullopt, true},
      {"in the body only (a broken line ended the header)",
       "Subject: s\nbroken line\nMessage-ID: <h.9@x>\n\nbody\n", std::nullopt},
  };
  // Each row takes two ways to the id, LocalMessageId on the original and the field read back from
  // the built mail, and they have to agree. In the last row a line without a colon ends the
  // header, so the Message-ID after it is body text and must not be found by either.
  for (Row const& row : rows) {
    std::optional<std::string> const own = LocalMessageId(row.original);
    Result<MailMessage> built = Build(row.original, {"a@example.org"}, {});
    ASSERT_TRUE(built.ok()) << row.name;
    // The built mail has CRLF line ends, so they are turned into LF before it is parsed.
    MimeEntity const mail = ReadEntity(LfLineEnds(built.value().text), true);
    // The next line dereferences the field, so a mail without one must end the test here.
    ASSERT_NE(mail.Find("Message-ID"), nullptr) << row.name;
    std::string const carried = mail.Find("Message-ID")->Value();
    if (row.encoded) {
      ASSERT_TRUE(own.has_value()) << row.name;
      EXPECT_EQ(own->rfind("=?UTF-8?", 0), 0u) << row.name << ": " << *own;
    } else {
      EXPECT_EQ(own, row.own) << row.name;
    }
    // Compares the full text, also for the encoded row: however the words are split, both sides
    // must split them alike. Without an own id the mail has to carry the one Build supplies.
    EXPECT_EQ(carried, own.value_or("<20261222163753.q1@nas.example>"))
        << row.name;
  }
}

TEST(LocalMail, DeepNestingGoesAsItIs) {
  std::string body = "\xe9\n";
  // Wraps from the inside out: each round makes the text so far the one part of a new multipart,
  // so b0 is the innermost boundary and b39 the outermost. Each level has its own boundary, since
  // a shared one would end the outer parts too early.
  for (int i = 0; i < 40; ++i) {
    std::string const b = "b" + std::to_string(i);
    // The part's Content-Type line follows the delimiter directly, so it is read as that part's
    // header.
    body = "Content-Type: multipart/mixed; boundary=" + b + "\n\n--" + b +
           "\n" + body + "--" + b + "--\n";
  }
  Result<MailMessage> built =
      Build("To: a@example.org\n" + body, {"a@example.org"}, std::nullopt);
  // Nesting this deep must still give a mail and not an error. The raw byte stays in it, which is
  // why ExpectSendable is not called here.
  ASSERT_TRUE(built.ok());
  // Past the depth bound the innermost part is not entered.
  EXPECT_NE(built.value().text.find("\xe9"), std::string::npos);
}

TEST(LocalSubject, PrefixesTheOwnOrBuildsFromTheQueuesSubject) {
  // Parses the raw line as a message header would be parsed, so the field has the form
  // BuildLocalMail works with; the added line feed ends the line, and at(0) throws if no field was
  // read.
  auto own = [](std::string raw) {
    return ReadEntity(raw + "\n", true).fields.at(0);
  };
  // The message's own subject is kept, with the prefix before it, when it is plain ASCII or good
  // encoded words. An encoded =0D=0A would decode to a line break with a Bcc: after it, so that
  // subject is replaced by the queue's. A prefix outside ASCII also leads to the queue's subject,
  // with prefix and subject encoded together in one word.
  struct Row {
    char const* name;
    std::string prefix;
    std::optional<std::string> own;
    // The whole field with its name and LF line ends; a fold inside the own subject stays where it
    // was.
    std::string expected;
  } const rows[] = {
      {"encoded words kept", "[NAS]",
       "Subject: =?UTF-8?B?w6k=?=\n =?UTF-8?B?w6k=?=",
       "Subject: [NAS] =?UTF-8?B?w6k=?=\n =?UTF-8?B?w6k=?=\n"},
      {"no prefix", "", "Subject: as is", "Subject: as is\n"},
      {"a line break in an encoded word", "[NAS]",
       "Subject: =?UTF-8?Q?a=0D=0ABcc:_x@evil.example?=",
       "Subject: [NAS] queue's subject\n"},
      {"raw 8-bit", "[NAS]",
       "Subject: L\xfc"
       "fter",
       "Subject: [NAS] queue's subject\n"},
      {"an empty one", "[NAS]",
       "Subject:  ", "Subject: [NAS] queue's subject\n"},
      {"a prefix that is not ASCII", "[\xc3\xa9]", "Subject: plain",
       "Subject: =?UTF-8?B?W8OpXSBxdWV1ZSdzIHN1YmplY3Q=?=\n"},
      {"replaced by a rule", "[NAS]", std::nullopt,
       "Subject: [NAS] queue's subject\n"},
  };
  for (auto const& row : rows) {
    // Declared outside the call because a pointer to it is passed; without an own subject it stays
    // empty and the pointer is null.
    std::optional<HeaderField> field;
    if (row.own) field = own(*row.own);
    EXPECT_EQ(LocalSubjectField(row.prefix, field ? &*field : nullptr,
                                "queue's subject"),
              row.expected)
        << row.name;
  }
}

}  // namespace
}  // namespace nivo::syslib
