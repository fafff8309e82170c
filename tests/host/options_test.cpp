/*
 * Runs ParseOptions on argument lists as they would follow the program name and checks which are
 * accepted and what values result. The helper Parse supplies fixed default directories for modules
 * and web files, so expectations don't depend on the build. One table covers acceptance and
 * refusal, and the other tests read the parsed fields. The default root comes from environment
 * variables, which the Defaults test sets itself; IsLoopbackAddress is tested on its own at the
 * end.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nivo::host {
namespace {

// The two paths are the fallbacks for --modules and --web, and Defaults expects them back
// unchanged.
Result<Options> Parse(std::vector<std::string> const& args) {
  return ParseOptions(args, "/build/modules", "/src/web");
}

TEST(ParseOptions, Defaults) {
  // Without a fixed value the expected root would depend on the account that runs the tests. The
  // token file is expected inside this root too.
  setenv("XDG_STATE_HOME", "/state", 1);
  Result<Options> options = Parse({});
  ASSERT_TRUE(options.ok());
  EXPECT_EQ(options.value().command, Options::Command::kServe);
  EXPECT_EQ(options.value().listen_address, "127.0.0.1");
  EXPECT_EQ(options.value().port, 5000);
  EXPECT_EQ(options.value().root, "/state/nivo-webapi");
  EXPECT_EQ(options.value().token_file,
            "/state/nivo-webapi/webapi-admin.token");
  EXPECT_EQ(options.value().modules, "/build/modules");
  EXPECT_EQ(options.value().web, "/src/web");
  unsetenv("XDG_STATE_HOME");
  // With XDG_STATE_HOME gone the root is built from HOME and .local/state, so HOME has to be fixed
  // as well. It stays set for whatever runs later in the same process.
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(Parse({}).value().root, "/home/u/.local/state/nivo-webapi");
}

// Flags are checked against each other as well as one by one. An address beyond loopback needs
// either --allow-plain-http or a certificate with its key, and a certificate alone is refused even
// with the default address. Flags also belong to commands: --limit is refused without events, and
// passwd and token refuse --listen.
TEST(ParseOptions, Cases) {
  struct Case {
    char const* name;
    std::vector<std::string> args;
    bool ok;
  };
  // Several rows sit just past a limit: 65536 is one more than a 16-bit port can hold, 501 is one
  // above the accepted 500 events, 3601 is one second above the body timeout that ValuesAreTaken
  // accepts, and a prefix of 129 exceeds the 128 bits of an IPv6 address.
  Case const cases[] = {
      {"port 0", {"--listen", "127.0.0.1:0"}, true},
      {"ipv6 loopback", {"--listen", "[::1]:8080"}, true},
      {"localhost", {"--listen", "localhost:1"}, true},
      {"public address", {"--listen", "0.0.0.0:5000"}, false},
      {"public address allowed",
       {"--listen", "0.0.0.0:5000", "--allow-plain-http"},
       true},
      {"public address with tls",
       {"--listen", "192.0.2.1:443", "--tls-cert", "c", "--tls-key", "k"},
       true},
      {"cert without key", {"--tls-cert", "c"}, false},
      {"host name", {"--listen", "example.com:80"}, false},
      {"no port", {"--listen", "127.0.0.1"}, false},
      {"port too big", {"--listen", "127.0.0.1:65536"}, false},
      {"port not a number", {"--listen", "127.0.0.1:http"}, false},
      {"missing value", {"--root"}, false},
      {"unknown flag", {"--verbose"}, false},
      {"events limit", {"events", "--limit", "500"}, true},
      {"events limit 0", {"events", "--limit", "0"}, false},
      {"events limit 501", {"events", "--limit", "501"}, false},
      {"limit is only for events", {"--limit", "5"}, false},
      {"passwd takes no listen", {"passwd", "--listen", "127.0.0.1:1"}, false},
      {"passwd with root", {"passwd", "--root", "/r"}, true},
      {"per-address limit 0", {"--per-address-connections", "0"}, false},
      {"per-address limit 1025", {"--per-address-connections", "1025"}, false},
      {"head timeout not a number", {"--head-timeout", "1s"}, false},
      {"body timeout 3601", {"--body-timeout", "3601"}, false},
      {"passwd takes no timeout", {"passwd", "--head-timeout", "5"}, false},
      {"trusted proxy cidr", {"--trusted-proxy", "10.0.0.0/8"}, true},
      {"trusted proxy not an address", {"--trusted-proxy", "proxy"}, false},
      {"trusted proxy prefix too long", {"--trusted-proxy", "::1/129"}, false},
      {"base path relative", {"--base-path", "nivo"}, false},
      {"base path with ..", {"--base-path", "/a/../b"}, false},
      {"base path empty segment", {"--base-path", "/a//b"}, false},
      {"base path with a query", {"--base-path", "/a?b"}, false},
      {"base path with a space", {"--base-path", "/a b"}, false},
      {"passwd takes no base path", {"passwd", "--base-path", "/a"}, false},
      {"read-only token", {"token", "--read-only", "--root", "/r"}, true},
      {"token of no kind", {"token"}, false},
      {"token of another kind", {"token", "--admin"}, false},
      {"token takes no listen",
       {"token", "--read-only", "--listen", "127.0.0.1:1"},
       false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // Only success or failure is compared, so the wording of errors can change freely.
    EXPECT_EQ(Parse(c.args).ok(), c.ok);
  }
}

TEST(ParseOptions, ValuesAreTaken) {
  Result<Options> options =
      Parse({"--listen", "[::1]:0", "--root", "/r", "--token-file", "/t",
             "--log-stderr", "--modules", "/m", "--web", "/w"});
  ASSERT_TRUE(options.ok());
  // The brackets separate an IPv6 address from its port and must not remain in the stored address.
  EXPECT_EQ(options.value().listen_address, "::1");
  EXPECT_EQ(options.value().port, 0);
  EXPECT_EQ(options.value().root, "/r");
  EXPECT_EQ(options.value().token_file, "/t");
  EXPECT_TRUE(options.value().log_stderr);
  EXPECT_EQ(Parse({"--help"}).value().command, Options::Command::kHelp);
  EXPECT_EQ(Parse({"--version"}).value().command, Options::Command::kVersion);
  // 50 is the limit when events is given without --limit.
  EXPECT_EQ(Parse({"events", "--root", "/r"}).value().limit, 50);
  Result<Options> door =
      Parse({"--per-address-connections", "300", "--head-timeout", "2",
             "--body-timeout", "3600"});
  ASSERT_TRUE(door.ok());
  EXPECT_EQ(door.value().per_address_connections, 300);
  EXPECT_EQ(door.value().head_timeout_seconds, 2);
  EXPECT_EQ(door.value().body_timeout_seconds, 3600);
  EXPECT_EQ(Parse({}).value().head_timeout_seconds, 0);  // the daemon's own
}

TEST(ParseOptions, ProxyFlags) {
  // A repeated --trusted-proxy adds to the list, in order, instead of replacing the earlier value.
  Result<Options> options =
      Parse({"--trusted-proxy", "127.0.0.1", "--trusted-proxy", "fd00::/8",
             "--base-path", "/nas/nivo/"});
  ASSERT_TRUE(options.ok());
  EXPECT_EQ(options.value().trusted_proxies,
            (std::vector<std::string>{"127.0.0.1", "fd00::/8"}));
  EXPECT_EQ(options.value().base_path, "/nas/nivo");  // without its "/"
  // Removing the final slash from a lone "/" leaves an empty string, the same as giving no flag,
  // so code that uses the base path has one form for the top level.
  EXPECT_EQ(Parse({"--base-path", "/"}).value().base_path, "");
  EXPECT_EQ(Parse({}).value().base_path, "");
}

TEST(IsLoopbackAddress, Cases) {
  EXPECT_TRUE(IsLoopbackAddress("127.0.0.1"));
  EXPECT_TRUE(IsLoopbackAddress("127.255.0.9"));
  EXPECT_TRUE(IsLoopbackAddress("::1"));
  EXPECT_FALSE(IsLoopbackAddress("0.0.0.0"));
  EXPECT_FALSE(IsLoopbackAddress("::"));
  EXPECT_FALSE(IsLoopbackAddress("128.0.0.1"));
  EXPECT_FALSE(IsLoopbackAddress("::ffff:127.0.0.1"));
}

}  // namespace
}  // namespace nivo::host
