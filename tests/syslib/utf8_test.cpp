// The one UTF-8 check of the platform: requests, queued mail, SMTP replies
// and event texts all rely on it.
#include "utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace nivo::syslib {
namespace {

TEST(Utf8Test, TellsWellFormedCharactersFromEverythingElse) {
  struct Case {
    char const* name;
    std::string text;
    std::size_t first;  // Utf8CharLength of the text
    bool whole;         // IsUtf8 of the text
  } const cases[] = {
      {"empty", "", 0, true},
      {"ascii", "a", 1, true},
      {"two bytes", "\xC3\xA9", 2, true},
      {"three bytes", "\xE2\x82\xAC", 3, true},
      {"four bytes", "\xF0\x9F\x93\xA7", 4, true},
      {"last code point", "\xF4\x8F\xBF\xBF", 4, true},
      {"overlong two", "\xC0\xAF", 0, false},
      {"overlong three", "\xE0\x80\xAF", 0, false},
      {"overlong four", "\xF0\x80\x80\xAF", 0, false},
      {"surrogate", "\xED\xA0\x80", 0, false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0, false},
      {"no such lead byte", "\xF5\x80\x80\x80", 0, false},
      {"lone continuation", "\x80", 0, false},
      {"cut short", "\xE2\x82", 0, false},
      {"bad byte after a good one", "a\xFF", 1, false},
      {"NUL is a character", std::string("\0", 1), 1, true},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(Utf8CharLength(c.text), c.first) << c.name;
    EXPECT_EQ(IsUtf8(c.text), c.whole) << c.name;
  }
}

}  // namespace
}  // namespace nivo::syslib
