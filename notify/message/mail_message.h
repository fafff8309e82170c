// The mail sender's test message, built without any input or output.
//
// BuildTestMail turns a mail settings record into an RFC 5322 message and
// its SMTP envelope. The result is deterministic in its arguments, so tests
// and the fuzz target can call it directly.
//
// The message:
//   Date        `now` in UTC ("Tue, 22 Dec 2026 16:37:53 +0000")
//   From        `sender_name` (RFC 2047 "=?UTF-8?B?...?=" words when it is
//               not printable ASCII, else a quoted string) with
//               `sender_mail`; when `sender_mail` is empty the address is
//               the login name when authentication is on and it is an
//               address, else "nivo@<mail domain>"
//   To          `mail1`, and `mail2` when not empty
//   Subject     "Test message from <host name>" (in the locale's language:
//               message/mail_texts.h), preceded by
//               `subject_prefix` and a space when the prefix is not empty
//               (encoded like the sender name when not printable ASCII)
//   Message-ID  "<YYYYMMDDhhmmss.<unique>@<message_id_domain>>", the mail
//               domain when that is empty
//   MIME-Version, Content-Type text/plain; charset=UTF-8, 7bit (
//   quoted-printable for a body in a language that is not ASCII), and
//   Auto-Submitted: auto-generated (RFC 3834: no automatic replies)
// Every line ends in CRLF and no line is longer than 998 bytes (long
// headers are folded). The envelope sender is the From address, the
// envelope recipients are the To addresses.
//
// The host name (in the subject and body) is used only when it is a plain
// DNS name (letters, digits, '.', '-'); otherwise "localhost" stands in for
// it. The mail domain is a DNS name or an address literal (mail_name.h);
// anything else gives way to the host name.
//
// Refused (kErrMailNotSent, nothing built): a CR or LF in any text of the
// record that goes into a header or the envelope; an empty first recipient;
// an address that holds a control character, a space, '<' or '>', or is
// longer than 900 bytes (it would not fit a header line).
#ifndef NIVO_SYSLIB_MAIL_MESSAGE_H_
#define NIVO_SYSLIB_MAIL_MESSAGE_H_

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "message/mail_locale.h"
#include "nivo/export.h"
#include "nivo/mail.h"
#include "result.h"

namespace nivo::syslib {

struct MailMessage {
  std::string envelope_from;             // bare address, no angle brackets
  std::vector<std::string> envelope_to;  // bare addresses
  std::string text;                      // the whole message, CRLF lines
};

// Builds the "TestMail" message from the record's sender_name, sender_mail,
// mail1, mail2, subject_prefix, auth_type and user (null fields count as
// ""). `unique` makes
// the Message-ID unique: the caller passes a fresh random text; only its
// letters and digits are used ("0" when it has none).
Result<MailMessage> BuildTestMail(_tag_NIVO_MAIL_ const& record,
                                  std::string_view host_name,
                                  std::string_view mail_domain, std::time_t now,
                                  std::string_view unique,
                                  std::string_view message_id_domain = {},
                                  MailLocale const& locale = {});

// Header pieces shared with other messages of the library (the
// notifications), built exactly as for the test mail.
// "Name: t1 t2 ...\r\n", folded at 78 columns between tokens.
std::string MailHeader(std::string_view name,
                       std::vector<std::string> const& tokens);
// Unstructured text (a subject) as header tokens: its words when printable
// ASCII, else RFC 2047 encoded words.
std::vector<std::string> MailTextTokens(std::string_view text);
// A display name as one quoted string or encoded words.
std::vector<std::string> MailDisplayNameTokens(std::string_view name);
// `now` in UTC as an RFC 5322 date.
std::string MailDate(std::time_t now);
// "<YYYYmmddHHMMSS.unique@host>", with only the letters and digits of
// `unique` (at most 64).
std::string MailMessageId(std::time_t now, std::string_view unique,
                          std::string const& host);

// The host name as BuildTestMail uses it: `host_name` when it is a plain DNS
// name of at most 253 bytes, else "localhost".
std::string MailHostName(std::string_view host_name);

}  // namespace nivo::syslib

#endif  // NIVO_SYSLIB_MAIL_MESSAGE_H_
