/*
 * Turns notifications into complete mail text, and lists of held notifications into the subject
 * and body of a digest. BuildNotificationMail has StartNotificationMail check the content and make
 * the envelope with the From and To fields, then writes the header in a fixed order and appends
 * the encoded body. A digest comes back with only subject and body set; it needs at least
 * recipients before the builder accepts it. Refusals are returned as a status, before any text is
 * written.
 */
#include "message/notification_message.h"

#include <cstdio>

#include "error_codes.h"

namespace nivo::syslib {
namespace {

constexpr std::size_t kQpLine = 76;  // before the soft break's "="

// A NUL counts as well, so a value that holds one is refused with the same message.
bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos ||
         text.find('\0') != std::string_view::npos;
}

Status Refused(std::string const& what) {
  return NIVO_FAILURE(kErrMailNotSent, "message refused: " + what);
}

std::string Hex(unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  return std::string{'=', kHex[c >> 4], kHex[c & 15]};
}

// One body line (no line end) as quoted-printable lines joined by soft
// breaks.
void EncodeLine(std::string_view line, std::string* out) {
  // The output column, not the input index. A line of 76 plain characters goes out whole, while
  // one of 80 breaks after 75 characters and the "=". A piece is measured as a whole, so "=E9" is
  // never split by a soft break.
  std::size_t column = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    bool const last = i + 1 == line.size();
    std::string piece;
    // A blank is written plainly only inside a line; the last one becomes "=20" or "=09", because
    // mail systems may strip white space at a line's end.
    if ((c == ' ' || c == '\t') && !last) {
      piece = std::string(1, static_cast<char>(c));
    } else if (c > 32 && c < 127 && c != '=' && !(c == '.' && column == 0)) {
      piece = std::string(1, static_cast<char>(c));
    } else {
      piece = Hex(c);
    }
    // Room for the piece and, unless this is the end, a soft break's "=".
    if (column + piece.size() > kQpLine - (last ? 0 : 1) && column > 0) {
      *out += "=\r\n";
      column = 0;
      // The dot passed the test above at a later column, but now it would stand first in its line.
      if (piece == ".") piece = Hex(c);
    }
    *out += piece;
    column += piece.size();
  }
  *out += "\r\n";
}

}  // namespace

std::string QuotedPrintable(std::string_view body) {
  std::string out;
  std::size_t start = 0;
  // After a final line end `start` equals the size, nothing is found and no extra line is added.
  // "a" and "a\n" both give "a\r\n", and an empty body stays empty.
  while (start <= body.size()) {
    std::size_t end = body.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      if (start < body.size()) EncodeLine(body.substr(start), &out);
      break;
    }
    EncodeLine(body.substr(start, end - start), &out);
    // CRLF is stepped over as one line end; taken singly, its LF would produce an additional empty
    // line.
    start = end +
            (body[end] == '\r' && end + 1 < body.size() && body[end + 1] == '\n'
                 ? 2
                 : 1);
  }
  return out;
}

Result<MailMessage> StartNotificationMail(NotificationContent const& content,
                                          MailSender const& sender,
                                          std::string_view host_name,
                                          NotificationFields* fields) {
  std::string const host = MailHostName(host_name);
  // A line break inside a header value would end the field and let the rest be read as further
  // header lines, so these values are refused, not repaired.
  if (HasLineBreak(content.subject))
    return Refused("the subject holds a line break");
  if (HasLineBreak(sender.subject_prefix))
    return Refused("the subject prefix holds a line break");
  if (HasLineBreak(sender.name))
    return Refused("the sender name holds a line break");
  if (content.recipients.empty()) return Refused("no recipient is set");

  MailMessage message;
  message.envelope_from =
      sender.address.empty() ? "nivo@" + host : sender.address;
  message.envelope_to = content.recipients;
  for (auto const* address : {&message.envelope_from}) {
    if (address->find_first_of("\r\n <>") != std::string::npos)
      return Refused("the sender address is not usable");
  }
  // Unlike the sender, a recipient may hold no comma, since commas separate the addresses in the
  // To field. One bad recipient refuses the whole mail.
  for (auto const& address : message.envelope_to) {
    if (address.empty() ||
        address.find_first_of("\r\n <>,") != std::string::npos)
      return Refused("a recipient address is not usable");
  }
  if (content.reply_to &&
      content.reply_to->find_first_of("\r\n <>,") != std::string::npos)
    return Refused("the original sender address is not usable");

  std::vector<std::string> from;
  if (!sender.name.empty()) from = MailDisplayNameTokens(sender.name);
  from.push_back(sender.name.empty() ? message.envelope_from
                                     : "<" + message.envelope_from + ">");
  std::vector<std::string> to;
  for (std::size_t i = 0; i < message.envelope_to.size(); ++i) {
    bool last = i + 1 == message.envelope_to.size();
    // The comma is part of the address's token, and the last address has none.
    to.push_back(message.envelope_to[i] + (last ? "" : ","));
  }
  // Set only once all checks have passed; after a refusal `fields` is as the caller gave it.
  fields->from = MailHeader("From", from);
  fields->to = MailHeader("To", to);
  return message;
}

Result<MailMessage> BuildNotificationMail(NotificationContent const& content,
                                          MailSender const& sender,
                                          std::string_view host_name) {
  NotificationFields fields;
  Result<MailMessage> started =
      StartNotificationMail(content, sender, host_name, &fields);
  if (!started.ok()) return started.status();
  MailMessage message = std::move(started.value());
  std::string subject = content.subject;
  if (!sender.subject_prefix.empty())
    subject = sender.subject_prefix + " " + subject;

  std::string& text = message.text;
  text += MailHeader("Date", {MailDate(content.date)});
  text += fields.from;
  text += fields.to;
  if (content.reply_to) text += MailHeader("Reply-To", {*content.reply_to});
  text += MailHeader("Subject", MailTextTokens(subject));
  text += MailHeader("Message-ID", {content.message_id});
  text += "MIME-Version: 1.0\r\n";
  text += "Content-Type: text/plain; charset=UTF-8\r\n";
  text += "Content-Transfer-Encoding: quoted-printable\r\n";
  text += "Auto-Submitted: auto-generated\r\n";
  // The empty line that ends the header; fields must be added above it.
  text += "\r\n";
  text += QuotedPrintable(content.body);
  return message;
}

NotificationContent DigestContent(std::vector<HeldNotification> const& held,
                                  int64_t limit, int64_t window,
                                  MailLocale const& locale) {
  std::string const& language = locale.language;
  int64_t const total = static_cast<int64_t>(held.size());
  NotificationContent digest;
  digest.subject = MailCountText(language, "digest.limit.subject", total);
  std::string& body = digest.body;
  // The opening must remain a single line: RuleDigestContent replaces it by cutting at the first
  // LF of this body.
  body =
      MailText(language, "digest.limit.body",
               {{"mails", MailCountText(language, "digest.limit.mails", limit)},
                {"seconds",
                 MailCountText(language, "digest.limit.seconds", window)}}) +
      "\n";
  for (std::size_t i = 0; i < held.size(); ++i) {
    // Each entry begins with an LF, which makes an empty line only because the body so far ends in
    // one. The check below restores that for a notification whose text has no final LF.
    body += "\n" +
            MailText(language, "digest.entry",
                     {{"index", std::to_string(i + 1)},
                      {"total", std::to_string(total)},
                      {"moment", MailMoment(locale, held[i].queued_at)},
                      {"subject", held[i].subject}}) +
            "\n\n" + held[i].body;
    if (body.empty() || body.back() != '\n') body += "\n";
  }
  return digest;
}

}  // namespace nivo::syslib
