/*
 * Writes the Subject field of a local mail in one of two ways. The message's own field is kept as
 * written, folds and encoded words included, with the prefix put before it, if both are plain
 * enough; otherwise prefix and subject text are encoded afresh as one. The decoder here serves
 * only that choice: what it decodes is searched for control characters and never sent.
 */
#include "message/local_subject.h"

#include <cstring>

#include "message/mail_message.h"

namespace nivo::syslib {
namespace {

bool PrintableAscii(std::string_view text) {
  for (unsigned char c : text) {
    // Tab and LF pass because a folded field holds them.
    if ((c < 0x20 && c != '\t' && c != '\n') || c >= 0x7F) return false;
  }
  return true;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The bytes of an encoded word's text ('B' or 'Q'); any other encoding
// gives the text itself.
std::string WordBytes(char encoding, std::string_view text) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  if (encoding == 'B' || encoding == 'b') {
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
      // NUL is tested apart because strchr would find the alphabet's own terminator. Characters
      // outside the alphabet, '=' padding among them, are skipped.
      char const* at = c == '\0' ? nullptr : std::strchr(kAlphabet, c);
      if (at == nullptr) continue;
      buffer = buffer << 6 | static_cast<unsigned>(at - kAlphabet);
      bits += 6;
      // Each full eight bits give a byte, and the mask removes older bits still in the buffer.
      // "QQ==" gives 16 and 16, so 0x410 in 12 bits: the upper eight are 0x41, "A", and the last
      // four are dropped.
      if (bits >= 8) {
        bits -= 8;
        out += static_cast<char>(buffer >> bits & 0xFF);
      }
    }
  } else if (encoding == 'Q' || encoding == 'q') {
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Both digits must be there: "=0A" gives byte 10, while an '=' without two hex digits stays
      // as it is.
      if (text[i] == '=' && i + 2 < text.size() && Hex(text[i + 1]) >= 0 &&
          Hex(text[i + 2]) >= 0) {
        out += static_cast<char>(Hex(text[i + 1]) * 16 + Hex(text[i + 2]));
        i += 2;
      } else {
        out += text[i] == '_' ? ' ' : text[i];
      }
    }
  } else {
    out = std::string(text);
  }
  return out;
}

// True when an encoded word of `value` decodes to a control character.
bool WordsHoldControls(std::string_view value) {
  std::size_t at = 0;
  while ((at = value.find("=?", at)) != std::string_view::npos) {
    // In "=?utf-8?Q?a=0Ab?=" this is the '?' after the charset; the encoding letter follows, then
    // another '?', then the text up to "?=". That text decodes to a line feed, so the answer is
    // true.
    std::size_t const q1 = value.find('?', at + 2);
    if (q1 == std::string_view::npos || q1 + 2 >= value.size() ||
        value[q1 + 2] != '?')
      return false;
    std::size_t const close = value.find("?=", q1 + 3);
    if (close == std::string_view::npos) return false;
    for (unsigned char c :
         WordBytes(value[q1 + 1], value.substr(q1 + 3, close - q1 - 3))) {
      if (c < 0x20 || c == 0x7F) return true;
    }
    at = close + 2;
  }
  return false;
}

bool GoesAsWritten(HeaderField const& own) {
  std::string const value = own.Value();
  return !value.empty() && PrintableAscii(own.raw) && !WordsHoldControls(value);
}

}  // namespace

std::string LocalSubjectField(std::string_view prefix, HeaderField const* own,
                              std::string_view subject) {
  // A prefix holding "=?" could be read as the start of an encoded word, and a tab or LF would
  // disturb the line, so such a prefix goes the encoding way.
  bool const plain_prefix = PrintableAscii(prefix) &&
                            prefix.find_first_of("\t\n") == std::string::npos &&
                            prefix.find("=?") == std::string::npos;
  if (own != nullptr && plain_prefix && GoesAsWritten(*own)) {
    std::string_view rest = own->raw;
    rest.remove_prefix(own->raw.find(':') + 1);
    // The blanks after the colon go, as "Subject: " brings its own: prefix "[Box]" and " Disk
    // full" give "Subject: [Box] Disk full". The field's line end is still in `rest`.
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
      rest.remove_prefix(1);
    std::string out = "Subject: ";
    if (!prefix.empty()) out += std::string(prefix) + " ";
    return out + std::string(rest);
  }
  std::string text(subject);
  if (!prefix.empty()) text = std::string(prefix) + " " + text;
  // LF line ends, because the caller turns the whole mail into CRLF at its end.
  return LfLineEnds(MailHeader("Subject", MailTextTokens(text)));
}

}  // namespace nivo::syslib
