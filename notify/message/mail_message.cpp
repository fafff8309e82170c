#include "message/mail_message.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "error_codes.h"
#include "message/mail_name.h"
#include "message/mail_texts.h"
#include "message/notification_message.h"

namespace nivo::syslib {
namespace {

// Folding aims at the recommended 78 columns; a single token may be longer,
// up to kMaxToken, which keeps every line within the hard limit of 998.
constexpr std::size_t kFoldColumn = 78;
constexpr std::size_t kMaxToken = 900;
// 45 bytes give 60 base64 characters: with "=?UTF-8?B?" and "?=" an
// encoded word stays within the 75 characters RFC 2047 allows.
constexpr std::size_t kEncodedWordBytes = 45;
// The first word shares its line with the header's name: 42 bytes make 68
// characters, so that "Subject: " (the longest name that has encoded words)
// and the word keep within the fold column.
constexpr std::size_t kFirstEncodedWordBytes = 42;

std::string_view Text(char const* field) {
  return field != nullptr ? std::string_view(field) : std::string_view();
}

bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// Printable ASCII lines: a body that goes as 7bit (its lines hold at most
// a host name and a sentence, far within 998 bytes).
bool IsPrintableAsciiBody(std::string_view body) {
  for (unsigned char c : body) {
    if (c != '\n' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// LF line ends as CRLF.
std::string CrlfLines(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

bool IsPrintableAscii(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16 |
                 static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
  if (i < bytes.size()) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size())
      n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += i + 1 < bytes.size() ? kAlphabet[n >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

// RFC 2047 words for `text`. A word never splits a UTF-8 sequence, so each
// decodes on its own (RFC 2047 section 5).
std::vector<std::string> EncodedWords(std::string_view text) {
  std::vector<std::string> words;
  while (!text.empty()) {
    std::size_t end =
        std::min(text.size(),
                 words.empty() ? kFirstEncodedWordBytes : kEncodedWordBytes);
    if (end < text.size()) {
      std::size_t cut = end;
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
      // A run of continuation bytes this long is no UTF-8: cut anywhere.
      if (cut > 0) end = cut;
    }
    words.push_back("=?UTF-8?B?" + Base64(text.substr(0, end)) + "?=");
    text.remove_prefix(end);
  }
  return words;
}

std::vector<std::string> SplitAtSpaces(std::string_view text) {
  std::vector<std::string> tokens;
  std::size_t start = 0;
  for (;;) {
    std::size_t space = text.find(' ', start);
    tokens.emplace_back(text.substr(start, space - start));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return tokens;
}

// Unstructured header text (Subject) as tokens: its words when it is short,
// printable ASCII; encoded words otherwise.
std::vector<std::string> UnstructuredTokens(std::string_view text) {
  if (IsPrintableAscii(text)) {
    std::vector<std::string> words = SplitAtSpaces(text);
    bool fits = true;
    for (auto const& word : words) fits = fits && word.size() <= kMaxToken;
    // "=?" would be read back as the start of an encoded word.
    if (fits && text.find("=?") == std::string_view::npos) return words;
  }
  return EncodedWords(text);
}

// A display name as tokens: one quoted string, or encoded words.
std::vector<std::string> DisplayNameTokens(std::string_view name) {
  if (IsPrintableAscii(name) && name.find("=?") == std::string_view::npos &&
      name.size() * 2 + 2 <= kMaxToken) {
    std::string quoted = "\"";
    for (char c : name) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
    return {quoted};
  }
  return EncodedWords(name);
}

// "Name: t1 t2 ...\r\n", folded before a token that would pass the fold
// column. Folding replaces exactly one separating space by CRLF+space, so
// unfolding restores the text.
std::string Header(std::string_view name,
                   std::vector<std::string> const& tokens) {
  std::string out(name);
  out += ':';
  std::size_t column = out.size();
  bool first = true;
  for (auto const& token : tokens) {
    if (!first && column + 1 + token.size() > kFoldColumn) {
      out += "\r\n";
      column = 0;
    }
    out += ' ';
    out += token;
    column += 1 + token.size();
    first = false;
  }
  out += "\r\n";
  return out;
}

std::string RfcDate(std::time_t now) {
  static constexpr std::array<char const*, 7> kDays = {
      "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<char const*, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun",
      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d +0000",
                kDays[utc.tm_wday % 7], utc.tm_mday, kMonths[utc.tm_mon % 12],
                utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

std::string MessageId(std::time_t now, std::string_view unique,
                      std::string const& host) {
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d",
                utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                utc.tm_min, utc.tm_sec);
  std::string id = "<";
  id += stamp;
  id += '.';
  std::size_t letters = 0;
  for (char c : unique) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                 (c >= 'A' && c <= 'Z');
    if (alnum && letters < 64) {
      id += c;
      ++letters;
    }
  }
  if (letters == 0) id += '0';
  id += '@' + host + '>';
  return id;
}

// Why `address` cannot be used, or "" when it can.
std::string AddressProblem(std::string_view address) {
  if (HasLineBreak(address)) return "holds a line break";
  for (unsigned char c : address) {
    if (c < 0x20 || c == 0x7F) return "holds a control character";
    if (c == ' ' || c == '<' || c == '>')
      return "holds a space or angle bracket";
  }
  if (address.size() > kMaxToken) return "is too long";
  return "";
}

Status Refused(std::string const& what, std::string const& problem) {
  return NIVO_FAILURE(kErrMailNotSent,
                      "message refused: the " + what + " " + problem);
}

}  // namespace

std::string MailHostName(std::string_view host_name) {
  bool plain = !host_name.empty() && host_name.size() <= 253 &&
               host_name.front() != '.' && host_name.front() != '-';
  for (char c : host_name) {
    plain = plain && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                      (c >= 'A' && c <= 'Z') || c == '.' || c == '-');
  }
  return plain ? std::string(host_name) : std::string("localhost");
}

bool IsLoginAddress(std::string_view login) {
  std::size_t const at = login.rfind('@');
  return at != std::string_view::npos && at > 0 && at + 1 < login.size() &&
         login.find('@') == at && AddressProblem(login).empty();
}

Result<MailMessage> BuildTestMail(_tag_NIVO_MAIL_ const& record,
                                  std::string_view host_name,
                                  std::string_view mail_domain, std::time_t now,
                                  std::string_view unique,
                                  std::string_view message_id_domain,
                                  MailLocale const& locale) {
  std::string_view const sender_name = Text(record.sender_name);
  std::string_view const sender_mail = Text(record.sender_mail);
  std::string_view const mail1 = Text(record.mail1);
  std::string_view const mail2 = Text(record.mail2);
  std::string_view const prefix = Text(record.subject_prefix);
  std::string const host = MailHostName(host_name);
  std::string const domain =
      IsPlainDnsName(mail_domain) || IsAddressLiteral(mail_domain)
          ? std::string(mail_domain)
          : host;
  std::string_view const login =
      record.auth_type != 0 ? Text(record.user) : std::string_view();

  if (HasLineBreak(sender_name))
    return Refused("sender name", "holds a line break");
  if (HasLineBreak(prefix))
    return Refused("subject prefix", "holds a line break");
  if (mail1.empty()) return Refused("first recipient", "is empty");

  MailMessage message;
  if (!sender_mail.empty()) {
    message.envelope_from = std::string(sender_mail);
  } else if (IsLoginAddress(login)) {
    // Submission servers take mail from the account that logged in.
    message.envelope_from = std::string(login);
  } else {
    message.envelope_from = "nivo@" + domain;
  }
  message.envelope_to.emplace_back(mail1);
  if (!mail2.empty()) message.envelope_to.emplace_back(mail2);

  if (auto problem = AddressProblem(message.envelope_from); !problem.empty())
    return Refused("sender address", problem);
  for (std::size_t i = 0; i < message.envelope_to.size(); ++i) {
    if (auto problem = AddressProblem(message.envelope_to[i]); !problem.empty())
      return Refused(i == 0 ? "first recipient" : "second recipient", problem);
  }

  std::vector<std::string> from;
  if (!sender_name.empty()) from = DisplayNameTokens(sender_name);
  from.push_back(sender_name.empty() ? message.envelope_from
                                     : "<" + message.envelope_from + ">");

  std::vector<std::string> to;
  for (std::size_t i = 0; i < message.envelope_to.size(); ++i) {
    bool last = i + 1 == message.envelope_to.size();
    to.push_back(message.envelope_to[i] + (last ? "" : ","));
  }

  std::string const& language = locale.language;
  std::string subject =
      MailText(language, "test_mail.subject", {{"host", host}});
  if (!prefix.empty()) subject = std::string(prefix) + " " + subject;

  std::string const date = RfcDate(now);
  // Only what its arrival proves: a server that offers no login takes the
  // message without one. English gives the header's own date, as it did
  // before there was a language to choose.
  std::string const body = MailText(
      language, "test_mail.body",
      {{"host", host},
       {"moment", IsEnglish(locale) ? date : MailMoment(locale, now)}});
  bool const seven_bit = IsPrintableAsciiBody(body);
  std::string& text = message.text;
  text += Header("Date", {date});
  text += Header("From", from);
  text += Header("To", to);
  text += Header("Subject", UnstructuredTokens(subject));
  bool const own_id_domain =
      IsPlainDnsName(message_id_domain) || IsAddressLiteral(message_id_domain);
  text += Header(
      "Message-ID",
      {MessageId(now, unique,
                 own_id_domain ? std::string(message_id_domain) : domain)});
  text += "MIME-Version: 1.0\r\n";
  text += "Content-Type: text/plain; charset=UTF-8\r\n";
  text += seven_bit ? "Content-Transfer-Encoding: 7bit\r\n"
                    : "Content-Transfer-Encoding: quoted-printable\r\n";
  text += "Auto-Submitted: auto-generated\r\n";
  text += "\r\n";
  text += seven_bit ? CrlfLines(body) : QuotedPrintable(body);
  return message;
}

std::string MailHeader(std::string_view name,
                       std::vector<std::string> const& tokens) {
  return Header(name, tokens);
}

std::vector<std::string> MailTextTokens(std::string_view text) {
  return UnstructuredTokens(text);
}

std::vector<std::string> MailDisplayNameTokens(std::string_view name) {
  return DisplayNameTokens(name);
}

std::string MailDate(std::time_t now) { return RfcDate(now); }

std::string MailMessageId(std::time_t now, std::string_view unique,
                          std::string const& host) {
  return MessageId(now, unique, host);
}

}  // namespace nivo::syslib
