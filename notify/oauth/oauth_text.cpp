/*
 * Encodes name and value pairs for forms and queries, and reads a bounded number of seconds from
 * text, without state between calls.
 */
#include "oauth/oauth_text.h"

namespace nivo::syslib {

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that a byte from 0x80 up gives a shift result of 0 to 15 as the index into kHex:
  // 0xE9 becomes "%E9".
  for (unsigned char c : text) {
    bool const plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                       c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string EncodeForm(FormFields const& fields) {
  std::string out;
  for (auto const& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += name;
    out += '=';
    out += PercentEncode(value);
  }
  return out;
}

long ParseSeconds(std::string_view text, long fallback, long max) {
  if (text.empty()) return fallback;
  long seconds = 0;
  bool too_large = false;  // checked before it could overflow
  for (char c : text) {
    if (c < '0' || c > '9') return fallback;
    int const digit = c - '0';
    // With max 3600, "3601" reaches 360 and then compares it with (3600 - 1) / 10 = 359, so it is
    // too large; "3600" compares 360 with 360 and passes.
    if (too_large || seconds > (max - digit) / 10)
      too_large = true;
    else
      seconds = seconds * 10 + digit;
  }
  return !too_large && seconds >= 1 && seconds <= max ? seconds : fallback;
}

}  // namespace nivo::syslib
