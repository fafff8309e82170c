/*
 * Checks UTF-8 by measuring the character at the start of a text and, for a whole text, repeating
 * that until nothing is left or a bad byte sequence turns up.
 */
#include "utf8.h"

namespace nivo::syslib {

std::size_t Utf8CharLength(std::string_view text) {
  // Reads 0 past the end, which no continuation range admits, so a truncated character such as E2
  // 82 fails the checks below.
  auto at = [&text](std::size_t i) {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
  };
  if (text.empty()) return 0;
  unsigned char const lead = at(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    // Continuation bytes, C0 and C1 (overlong) and F5 upwards cannot start a character.
    return 0;
  }
  if (at(1) < low || at(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (at(i) < 0x80 || at(i) > 0xBF) return 0;
  }
  return length;
}

// Empty text counts as valid.
bool IsUtf8(std::string_view text) {
  while (!text.empty()) {
    std::size_t const length = Utf8CharLength(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

}  // namespace nivo::syslib
