#include "event_feed.h"

#include <gtest/gtest.h>

#include <string>

namespace nivo::host {
namespace {

TEST(TerminalSafe, LeavesNothingATerminalWouldObey) {
  using namespace std::string_literals;
  struct Case {
    std::string in;
    std::string out;
  } const cases[] = {
      {"plain text", "plain text"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},  // UTF-8 kept
      {"a\x1B[2Jb", "a\\x1B[2Jb"},                               // ESC
      {"\x07\x7F\r\n\t"s, "\\x07\\x7F\\x0D\\x0A\\x09"},
      {"\xC2\x9B"
       "31m",
       "\\u009B31m"},  // CSI as a UTF-8 C1 character
      {"\xC2\x80\xC2\x9F\xC2\xA0", "\\u0080\\u009F\xC2\xA0"},
      {"\x9B"
       "31m",
       "\\x9B31m"},  // CSI as an 8-bit byte
      {"back\\slash", "back\\\\slash"},
      {"nul\0end"s, "nul\\x00end"},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(TerminalSafe(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace nivo::host
