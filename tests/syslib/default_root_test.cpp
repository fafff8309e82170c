// NLIBCDefaultStateRoot, the one default of the host, its subcommands,
// nivo-notify and nivo-sendmail. NIVO_BUILT_ROOT is the service root the
// library under test was built with ("" for a per-user build).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "nivo/state_root.h"

namespace {

std::string DefaultRoot() {
  char buffer[4096];
  EXPECT_EQ(NLIBCDefaultStateRoot(buffer, sizeof buffer), 0);
  return buffer;
}

struct Environment {
  char const* name;
  char const* xdg_state_home;  // nullptr: unset
  char const* home;
  char const* per_user_root;
};

TEST(DefaultRootTest, IsTheServiceRootWhenBuiltWithOneElseTheUsers) {
  std::string const built = NIVO_BUILT_ROOT;
  Environment const cases[] = {
      {"XDG_STATE_HOME", "/state", "/home/u", "/state/nivo-webapi"},
      {"relative XDG_STATE_HOME", "state", "/home/u",
       "/home/u/.local/state/nivo-webapi"},
      {"HOME only", nullptr, "/home/v", "/home/v/.local/state/nivo-webapi"},
  };
  for (Environment const& env : cases) {
    SCOPED_TRACE(env.name);
    if (env.xdg_state_home != nullptr) {
      setenv("XDG_STATE_HOME", env.xdg_state_home, 1);
    } else {
      unsetenv("XDG_STATE_HOME");
    }
    setenv("HOME", env.home, 1);
    EXPECT_EQ(DefaultRoot(), built.empty() ? env.per_user_root : built);
  }
}

TEST(DefaultRootTest, RefusesABufferTooSmall) {
  char buffer[4];
  EXPECT_LT(NLIBCDefaultStateRoot(buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "");
  EXPECT_LT(NLIBCDefaultStateRoot(nullptr, 8), 0);
}

}  // namespace
