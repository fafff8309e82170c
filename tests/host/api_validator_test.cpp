/*
 * Pins down which ports and mail addresses APIValidator accepts, with tables of inputs on both
 * sides of each limit. Each row runs under a trace of its port or name, so a failure tells which
 * input broke.
 */
#include <gtest/gtest.h>

#include <string>

#include "nivo/webapi.h"

namespace {

// The values outside the range also catch narrowing to 16 bits, where -1 would turn into 65535 and
// -65535 into 1, both valid ports.
TEST(IsPort, Bounds) {
  struct {
    int port;
    bool ok;
  } const cases[] = {{0, false},     {1, true},   {25, true},     {65535, true},
                     {65536, false}, {-1, false}, {-65535, false}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(NIVO::APIValidator::IsPort(c.port), c.ok);
  }
}

struct MailCase {
  char const* name;
  // A std::string and not a C string, so that a row can hold a NUL byte with more text after it.
  std::string address;
  bool ok;
};

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// Length rows come in pairs around a limit: 64 for the local part, 63 for a label, 254 for the
// whole. The longest good address is 64 + 1 + 63 + 1 + 63 + 1 + 57 + 4 = 254 bytes, and one more
// letter in the third label makes 255. The NUL rows give their length explicitly, since
// construction from a plain literal would stop at the NUL and leave a different address to test.
MailCase const kMailCases[] = {
    {"plain", "admin@example.com", true},
    {"dotted local part", "first.last@mail.example.org", true},
    {"all atext characters", "!#$%&'*+-/=?^_`{|}~09AZaz@example.com", true},
    {"hyphen inside label", "a@my-host.example", true},
    {"digits label", "a@123.example", true},
    {"ipv4 literal", "a@[192.0.2.1]", true},
    {"ipv6 literal", "a@[IPv6:2001:db8::1]", true},
    {"local part of 64", Repeat('l', 64) + "@example.com", true},
    {"local part of 65", Repeat('l', 65) + "@example.com", false},
    {"label of 63", "a@" + Repeat('d', 63) + ".com", true},
    {"label of 64", "a@" + Repeat('d', 64) + ".com", false},
    {"254 bytes",
     Repeat('l', 64) + "@" + Repeat('d', 63) + "." + Repeat('d', 63) + "." +
         Repeat('d', 57) + ".com",
     true},
    {"255 bytes",
     Repeat('l', 64) + "@" + Repeat('d', 63) + "." + Repeat('d', 63) + "." +
         Repeat('d', 58) + ".com",
     false},
    {"empty", "", false},
    {"no at", "admin.example.com", false},
    {"no local part", "@example.com", false},
    {"no domain", "admin@", false},
    {"single label domain", "admin@localhost", false},
    {"two ats", "a@b@example.com", false},
    {"leading dot", ".a@example.com", false},
    {"trailing dot", "a.@example.com", false},
    {"double dot", "a..b@example.com", false},
    {"domain trailing dot", "a@example.com.", false},
    {"domain empty label", "a@example..com", false},
    {"label leading hyphen", "a@-example.com", false},
    {"label trailing hyphen", "a@example-.com", false},
    {"underscore in domain", "a@ex_ample.com", false},
    {"space", "a b@example.com", false},
    {"quoted local part", "\"a\"@example.com", false},
    {"comma", "a,b@example.com", false},
    {"CR LF", "a@example.com\r\nBcc: x@evil.example", false},
    {"NUL", std::string("a@example.com\0x", 15), false},
    {"NUL in address literal",
     std::string("a@[192.0.2.1\0x]", sizeof "a@[192.0.2.1\0x]" - 1), false},
    {"tab", "a\t@example.com", false},
    {"non-ASCII", "j\xc3\xb6rg@example.com", false},
    {"non-ASCII domain", "a@b\xc3\xbc.example", false},
    {"bad ipv4 literal", "a@[192.0.2.256]", false},
    {"ipv6 without tag", "a@[2001:db8::1]", false},
    {"unclosed literal", "a@[192.0.2.1", false},
    {"angle brackets", "<a@example.com>", false},
};

TEST(IsEMail, Cases) {
  for (MailCase const& c : kMailCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NIVO::APIValidator::IsEMail(c.address), c.ok);
  }
}

}  // namespace
