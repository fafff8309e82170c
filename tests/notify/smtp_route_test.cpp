// Where a send to the SMTP server goes: address literals (taken as they are,
// bracketed or not) and names (looked up), both only on this machine.
#include "transport/smtp/smtp_route.h"

#include <gtest/gtest.h>

#include <string>

namespace nivo::syslib {
namespace {

TEST(SmtpRouteTest, ResolvesLiteralsAndNamesToTheirRoute) {
  struct Case {
    char const* server;
    char const* local_literal;  // nullptr: either family's loopback
  };
  Case const cases[] = {
      {"127.0.0.1", "[127.0.0.1]"}, {"[127.0.0.1]", "[127.0.0.1]"},
      {"127.1", "[127.0.0.1]"},  // the short form getaddrinfo takes too
      {"127.0.0.9", "[127.0.0.1]"}, {"::1", "[IPv6:::1]"},
      {"[::1]", "[IPv6:::1]"},      {"0:0:0:0:0:0:0:1", "[IPv6:::1]"},
      {"localhost", nullptr},  // a name: looked up (in the hosts file)
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.server);
    Result<ServerRoute> route = ResolveRoute(c.server, 25, 5);
    ASSERT_TRUE(route.ok()) << route.status().message();
    EXPECT_TRUE(route.value().all_loopback);
    if (c.local_literal != nullptr) {
      EXPECT_EQ(route.value().local_literal, c.local_literal);
    } else {
      std::string const& literal = route.value().local_literal;
      EXPECT_TRUE(literal == "[127.0.0.1]" || literal == "[IPv6:::1]")
          << literal;
    }
  }
}

TEST(SmtpRouteTest, ALiteralOffLoopbackIsNotLoopback) {
  // Only the kernel's route is asked; nothing is sent anywhere.
  Result<ServerRoute> route = ResolveRoute("192.0.2.7", 25, 5);
  ASSERT_TRUE(route.ok()) << route.status().message();
  EXPECT_FALSE(route.value().all_loopback);
  Result<ServerRoute> mapped = ResolveRoute("::ffff:127.0.0.1", 25, 5);
  ASSERT_TRUE(mapped.ok()) << mapped.status().message();
  EXPECT_TRUE(mapped.value().all_loopback);
}

TEST(SmtpRouteTest, AnInvalidNumericServiceIsRefusedAsBefore) {
  // getaddrinfo refuses the port before any lookup: the same message for a
  // literal as for a name.
  for (char const* server : {"127.0.0.1", "[::1]", "localhost"}) {
    SCOPED_TRACE(server);
    Result<ServerRoute> route = ResolveRoute(server, -1, 5);
    ASSERT_FALSE(route.ok());
    EXPECT_EQ(route.status().message(),
              std::string("connect failed: the name ") + server +
                  " does not resolve");
  }
}

}  // namespace
}  // namespace nivo::syslib
