/*
 * Judges whether bytes fit a declared charset and turns text that is not UTF-8 into UTF-8. The
 * check only gives a verdict and throws the converted text away; the conversion uses a fixed table
 * and cannot fail. The two are independent, so a caller may convert without checking first.
 */
#include "message/charset_text.h"

#include <iconv.h>

#include <cerrno>

#include "message/mime_entity.h"
#include "utf8.h"

namespace nivo::syslib {
namespace {

// Three bytes are the longest form, enough for code points up to U+FFFF; the largest in this file
// is U+2122. For example, 0x20AC becomes E2 82 AC.
void AppendUtf8(char32_t code, std::string* out) {
  if (code < 0x80) {
    *out += static_cast<char>(code);
  } else if (code < 0x800) {
    *out += static_cast<char>(0xC0 | code >> 6);
    *out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    *out += static_cast<char>(0xE0 | code >> 12);
    *out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    *out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

bool IsAscii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

bool ValidInCharset(std::string_view text, std::string_view charset) {
  std::string const name = LowerAscii(charset);
  if (name == "utf-8" || name == "utf8") return IsUtf8(text);
  if (name == "us-ascii" || name == "ascii") return IsAscii(text);
  iconv_t const converter = iconv_open("UTF-8", name.c_str());
  if (converter == reinterpret_cast<iconv_t>(-1)) return true;
  std::string input(text);
  char* in = input.data();
  std::size_t in_left = input.size();
  bool valid = true;
  char buffer[4096];
  // The buffer is reused on each pass, as its content is not needed. E2BIG only means that it is
  // full: iconv has moved `in` and `in_left` on, and the loop continues from there. Empty text
  // skips the loop and is valid.
  while (in_left > 0) {
    char* out = buffer;
    std::size_t out_left = sizeof buffer;
    if (iconv(converter, &in, &in_left, &out, &out_left) ==
            static_cast<std::size_t>(-1) &&
        errno != E2BIG) {
      valid = false;  // EILSEQ, or EINVAL: cut inside a character
      break;
    }
  }
  iconv_close(converter);
  return valid;
}

std::string Windows1252ToUtf8(std::string_view text) {
  static constexpr char32_t kHigh[32] = {
      0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
      0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  // Only bytes 0x80 to 0x9F need the table, at index byte - 0x80; the others equal their code
  // points.
  for (unsigned char c : text)
    AppendUtf8(c >= 0x80 && c < 0xA0 ? kHigh[c - 0x80] : c, &out);
  return out;
}

std::string AsUtf8(std::string_view text) {
  return IsUtf8(text) ? std::string(text) : Windows1252ToUtf8(text);
}

}  // namespace nivo::syslib
