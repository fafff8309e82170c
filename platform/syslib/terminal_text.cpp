/*
 * Formats times and untrusted text for output on a terminal. The text is walked one UTF-8
 * character at a time, and each is either copied or replaced by a printable escape.
 */
#include "terminal_text.h"

#include <cstddef>
#include <ctime>

#include "utf8.h"

namespace nivo::syslib {

std::string UtcTime(int64_t seconds) {
  std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%SZ", &parts);
  return text;
}

std::string TerminalSafe(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Writes the highest digit first: 0x1B with two digits gives "1B".
  auto hex = [&out](char const* prefix, unsigned value, int digits) {
    out += prefix;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
      out += kHex[(value >> shift) & 0xF];
    }
  };
  for (size_t i = 0; i < text.size();) {
    unsigned char const byte = static_cast<unsigned char>(text[i]);
    size_t const length = Utf8CharLength(text.substr(i));
    if (length == 0) {
      hex("\\x", byte, 2);  // not UTF-8: an 8-bit terminal would obey it
      ++i;
      continue;
    }
    // Doubled so that a literal "\x1B" in the input cannot be mistaken for an escape written here.
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte < 0x20 || byte == 0x7F) {
      hex("\\x", byte, 2);
    } else if (byte == 0xC2 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      hex("\\u", static_cast<unsigned char>(text[i + 1]), 4);  // C1
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

}  // namespace nivo::syslib
