// The host's module loader with modules that export the optional lifecycle
// entries: Start runs before the rows are served, a failed Start refuses the
// module, Stop runs once at unloading and only for started modules.
#include "module_loader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace nivo::host {
namespace {

std::vector<std::string> ReadLines(std::string const& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ModuleLoaderTest, StartsServesAndStopsOnlyTheModulesThatStarted) {
  std::string log =
      testing::TempDir() + "lifecycle-" + std::to_string(getpid()) + ".log";
  std::remove(log.c_str());
  setenv("NIVO_LIFECYCLE_LOG", log.c_str(), 1);

  Registry registry;
  auto modules = LoadModules(NIVO_LIFECYCLE_MODULE_DIR, &registry);
  ASSERT_EQ(modules.size(), 1u);
  EXPECT_NE(registry.Find("Test.Life1", 1, "ping"), nullptr);
  // Neither a module whose Start failed nor one that threw is served.
  EXPECT_EQ(registry.Find("Test.Life2", 1, "ping"), nullptr);
  EXPECT_EQ(registry.Find("Test.Life3", 1, "ping"), nullptr);
  // The clashing module is refused before it is started.
  EXPECT_EQ(ReadLines(log),
            (std::vector<std::string>{"life_a_ok start", "life_b_fails start",
                                      "life_c_throws start"}));

  modules.clear();
  EXPECT_EQ(ReadLines(log), (std::vector<std::string>{
                                "life_a_ok start", "life_b_fails start",
                                "life_c_throws start", "life_a_ok stop"}));
  unsetenv("NIVO_LIFECYCLE_LOG");
  std::remove(log.c_str());
}

}  // namespace
}  // namespace nivo::host
