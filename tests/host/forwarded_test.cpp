/*
 * Checks who is believed about where a request came from. TrustedProxies holds address ranges, and
 * ResolveSource uses them to decide whether forwarding headers may replace the connection's own
 * client address, scheme and host. With an untrusted peer all three stay as the connection gave
 * them. With a trusted one the list of hops is read from the right, past hops that are themselves
 * trusted, up to the first that is not. A malformed hop ends that walk, and the last usable
 * address to its right, or the peer, is the answer.
 */
#include "forwarded.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trusted_proxies.h"

namespace nivo::host {
namespace {

TEST(TrustedProxies, Ranges) {
  TrustedProxies trusted;
  ASSERT_TRUE(trusted.Add("127.0.0.1").ok());
  ASSERT_TRUE(trusted.Add("10.1.0.0/16").ok());
  ASSERT_TRUE(trusted.Add("192.0.2.77/31").ok());
  // For IPv6, 32 bits are the first two groups: fd00:1:ffff::9 is inside and fd00:2::1 is not.
  ASSERT_TRUE(trusted.Add("fd00:1::/32").ok());
  ASSERT_TRUE(trusted.Add("::1").ok());
  struct Case {
    char const* address;
    bool inside;
  };
  // Contains takes one bare address. Empty text, a host name, a range or a bracketed address is
  // inside nothing, even where the address within it would match.
  Case const cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.2", false},  // a bare address is a /32
      {"10.1.255.3", true},
      {"10.2.0.1", false},
      {"192.0.2.76", true},  // host bits of the range are ignored
      {"192.0.2.77", true},
      {"192.0.2.78", false},
      {"::ffff:10.1.2.3", true},  // a dual-stack socket's IPv4 peer
      {"fd00:1:ffff::9", true},
      {"fd00:2::1", false},
      {"::1", true},
      {"::2", false},
      {"::7f00:1", false},  // IPv4-compatible, not mapped: not 127.0.0.1
      {"", false},
      {"localhost", false},
      {"10.1.0.1/8", false},
      {"[::1]", false},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(trusted.Contains(std::string(c.address)), c.inside) << c.address;
  }
  // An IPv4 range of length 0 takes in all IPv4 addresses but no native IPv6 one, so trusting the
  // whole of one family does not open the other.
  TrustedProxies everything;
  ASSERT_TRUE(everything.Add("0.0.0.0/0").ok());
  EXPECT_TRUE(everything.Contains(std::string("203.0.113.9")));
  EXPECT_FALSE(everything.Contains(std::string("2001:db8::1")));
  // The 96 fixed bits are exactly the ::ffff: prefix, which leaves all 32 bits of the IPv4 address
  // free.
  ASSERT_TRUE(everything.Add("::ffff:0.0.0.0/96").ok());  // bits of the v6 form
  EXPECT_TRUE(everything.Contains(std::string("::ffff:1.2.3.4")));
}

TEST(TrustedProxies, RefusesWhatIsNoRange) {
  for (char const* text :
       {"", "/8", "10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0.0/-1",
        "10.0.0.0/8/8", "10.0.0.0/ 8", "example.com", "10.0.0", "[::1]",
        "fe80::1%eth0", "10.0.0.0/0x8"}) {
    // A new object for each text, so that empty() below speaks of this text alone.
    TrustedProxies trusted;
    Status status = trusted.Add(text);
    EXPECT_FALSE(status.ok()) << text;
    // The message has to name the option, so that whoever typed a bad range can tell which
    // argument was refused.
    EXPECT_NE(status.message().find("--trusted-proxy"), std::string::npos);
    // A refused text must leave nothing behind, or a half-read range would trust addresses that
    // nobody listed.
    EXPECT_TRUE(trusted.empty()) << text;
  }
}

TEST(ResolveSource, Cases) {
  TrustedProxies trusted;
  ASSERT_TRUE(trusted.Add("127.0.0.1").ok());
  ASSERT_TRUE(trusted.Add("10.0.0.0/8").ok());
  ASSERT_TRUE(trusted.Add("fd00::/8").ok());
  struct Case {
    char const* name;
    // Also the expected client when no hop is usable, even if the peer's own text is no address,
    // as in the last row.
    char const* peer;
    // In order: Forwarded, then the X-Forwarded-For, -Proto and -Host values. An empty text acts
    // as a header that was not sent.
    ForwardingHeaders headers;
    // What is expected; the connection's own is plain HTTP to "direct:5000".
    char const* client;
    // A scheme other than http or https, such as "javascript", changes nothing, so the
    // connection's plain HTTP remains.
    bool https;
    // A forwarded host that holds a path or a space is not taken, and direct:5000 remains.
    char const* host;
  };
  Case const cases[] = {
      // Who is believed.
      {"untrusted peer: all ignored",
       "203.0.113.5",
       {"for=198.51.100.1;proto=https;host=a.example", "198.51.100.2", "https",
        "b.example"},
       "203.0.113.5",
       false,
       "direct:5000"},
      {"trusted peer, no headers",
       "127.0.0.1",
       {},
       "127.0.0.1",
       false,
       "direct:5000"},
      {"x-forwarded-*",
       "127.0.0.1",
       {"", "198.51.100.1", "https", "nas.example"},
       "198.51.100.1",
       true,
       "nas.example"},
      {"forwarded wins over x-forwarded-*",
       "127.0.0.1",
       {"for=198.51.100.1;proto=https;host=\"nas.example:8443\"",
        "198.51.100.2", "http", "other.example"},
       "198.51.100.1",
       true,
       "nas.example:8443"},
      {"dual-stack peer",
       "::ffff:127.0.0.1",
       {"", "198.51.100.1", "", ""},
       "198.51.100.1",
       false,
       "direct:5000"},
      // Chains: read from the right, trusted hops skipped.
      {"client-sent address left of the real one",
       "127.0.0.1",
       {"", "1.1.1.1, 198.51.100.1", "https", ""},
       "198.51.100.1",
       true,
       "direct:5000"},
      {"client claims to be a trusted proxy",
       "127.0.0.1",
       {"", "10.0.0.1, 198.51.100.1", "", ""},
       "198.51.100.1",
       false,
       "direct:5000"},
      {"two proxies",
       "10.0.0.2",
       {"", "198.51.100.1, 10.0.0.1", "https", ""},
       "198.51.100.1",
       true,
       "direct:5000"},
      {"proto aligned with the client's hop",
       "10.0.0.2",
       {"", "198.51.100.1, 10.0.0.1", "https, http", "a.example, b.example"},
       "198.51.100.1",
       true,
       "a.example"},
      {"forwarded chain, element of the client",
       "10.0.0.2",
       {"for=198.51.100.1;proto=https;host=a.example, "
        "for=10.0.0.1;proto=http;host=b.example",
        "", "", ""},
       "198.51.100.1",
       true,
       "a.example"},
      {"every hop trusted: the left-most",
       "127.0.0.1",
       {"", "10.0.0.7, 10.0.0.8", "", ""},
       "10.0.0.7",
       false,
       "direct:5000"},
      // IPv6 and ports.
      {"forwarded ipv6 with port",
       "fd00::1",
       {"For=\"[2001:DB8::1]:4711\";Proto=HTTPS", "", "", ""},
       "2001:db8::1",
       true,
       "direct:5000"},
      {"x-forwarded-for bare ipv6 and ipv4 with port",
       "127.0.0.1",
       {"", "2001:db8::2, 198.51.100.1:1234", "", ""},
       "198.51.100.1",
       false,
       "direct:5000"},
      {"x-forwarded-for bracketed ipv6",
       "127.0.0.1",
       {"", "[2001:db8::3]:80", "", ""},
       "2001:db8::3",
       false,
       "direct:5000"},
      // Malformed: ignored, never believed past.
      {"garbage address: the hop to its right",
       "10.0.0.2",
       {"", "198.51.100.1, not-an-address, 10.0.0.1", "", ""},
       "10.0.0.1",
       false,
       "direct:5000"},
      {"unknown and obfuscated nodes",
       "127.0.0.1",
       {"for=198.51.100.1, for=unknown", "", "", ""},
       "127.0.0.1",
       false,
       "direct:5000"},
      {"obfuscated node",
       "127.0.0.1",
       {"for=_hidden;proto=https", "", "", ""},
       "127.0.0.1",
       true,
       "direct:5000"},
      {"forwarded of no usable pair falls back",
       "127.0.0.1",
       {"garbage", "198.51.100.1", "https", ""},
       "198.51.100.1",
       true,
       "direct:5000"},
      {"unterminated quote",
       "127.0.0.1",
       {"for=\"198.51.100.1;proto=https", "198.51.100.9", "", ""},
       "198.51.100.9",
       false,
       "direct:5000"},
      {"bad scheme and host kept as the connection's",
       "127.0.0.1",
       {"", "198.51.100.1", "javascript", "evil.example/path"},
       "198.51.100.1",
       false,
       "direct:5000"},
      {"host with a space",
       "127.0.0.1",
       {"for=198.51.100.1;host=\"a b\"", "", "", ""},
       "198.51.100.1",
       false,
       "direct:5000"},
      {"empty list entries",
       "127.0.0.1",
       {"", ",,", "", ""},
       "127.0.0.1",
       false,
       "direct:5000"},
      {"ipv4 in brackets",
       "127.0.0.1",
       {"", "[198.51.100.1]", "", ""},
       "127.0.0.1",
       false,
       "direct:5000"},
      {"port not a number",
       "127.0.0.1",
       {"", "198.51.100.1:http", "", ""},
       "127.0.0.1",
       false,
       "direct:5000"},
      {"zone index",
       "127.0.0.1",
       {"", "fe80::1%eth0", "", ""},
       "127.0.0.1",
       false,
       "direct:5000"},
      {"repeated parameter: the first",
       "127.0.0.1",
       {"for=198.51.100.1;for=198.51.100.2;proto=https;proto=http", "", "", ""},
       "198.51.100.1",
       true,
       "direct:5000"},
      {"peer that is no address",
       "",
       {"", "198.51.100.1", "", ""},
       "",
       false,
       "direct:5000"},
  };
  for (Case const& c : cases) {
    // The connection is given as plain HTTP to direct:5000, so https or another host in the result
    // can only have come from the headers.
    RequestSource source =
        ResolveSource(c.peer, false, "direct:5000", c.headers, trusted);
    EXPECT_EQ(source.client, c.client) << c.name;
    EXPECT_EQ(source.https, c.https) << c.name;
    EXPECT_EQ(source.host, c.host) << c.name;
  }
}

TEST(ResolveSource, ATlsConnectionStaysHttpsUnlessTheProxySaysOtherwise) {
  TrustedProxies trusted;
  ASSERT_TRUE(trusted.Add("127.0.0.1").ok());
  EXPECT_TRUE(ResolveSource("127.0.0.1", true, "h", {}, trusted).https);
  // This peer is not in the trusted set, so its claim of plain HTTP cannot take https away from a
  // TLS connection.
  EXPECT_TRUE(
      ResolveSource("192.0.2.1", true, "h", {"proto=http", "", "", ""}, trusted)
          .https);
  // The same claim from the trusted proxy wins: it describes the client's own link, which can be
  // plain even where the proxy connects over TLS.
  EXPECT_FALSE(
      ResolveSource("127.0.0.1", true, "h", {"proto=http", "", "", ""}, trusted)
          .https);
}

TEST(ResolveSource, HugeAndHostileHeadersEndWell) {
  TrustedProxies trusted;
  ASSERT_TRUE(trusted.Add("127.0.0.1").ok());
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "10.0.0.1, ";
  many += "198.51.100.1";
  // Long runs of separators, quotes and brackets, escapes and brackets cut off at the end, and a
  // port too large for its range. The text with a zero byte is built with its length, 3, because
  // the constructor would otherwise stop at the zero.
  std::vector<std::string> const hostile = {many,
                                            std::string(20000, ','),
                                            std::string(20000, '"'),
                                            std::string(20000, '['),
                                            "\\",
                                            "for=\"\\",
                                            std::string("a\0b", 3),
                                            "for=\"[",
                                            "for=[::1",
                                            "[::1]:",
                                            ":",
                                            "::::::::::",
                                            "1.2.3.4:99999999"};
  // Each text goes once into Forwarded and once into the three other headers, since the two kinds
  // have different grammars.
  for (std::string const& text : hostile) {
    RequestSource a =
        ResolveSource("127.0.0.1", false, "h", {text, "", "", ""}, trusted);
    RequestSource b =
        ResolveSource("127.0.0.1", false, "h", {"", text, text, text}, trusted);
    // What is asked here is an answer, not a particular one: at worst the client is the peer,
    // 127.0.0.1.
    EXPECT_FALSE(a.client.empty());
    EXPECT_FALSE(b.client.empty());
  }
  EXPECT_EQ(ResolveSource("127.0.0.1", false, "h", {"", many, "", ""}, trusted)
                .client,
            "198.51.100.1");
}

}  // namespace
}  // namespace nivo::host
