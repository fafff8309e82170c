// The system library's cases (syslib_contract_cases.h) against the real
// library (its static build), each on a new temporary state root.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "syslib_contract_cases.h"

namespace {

class RealSyslibContractTest : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("NIVO_ROOT");
    for (std::string const& root : roots_) {
      std::error_code ignored;
      std::filesystem::remove_all(root, ignored);
    }
  }

  void FreshRoot() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "nivo-contract-XXXXXX")
            .string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    roots_.push_back(pattern);
    setenv("NIVO_ROOT", pattern.c_str(), 1);
    unsetenv("NIVO_KEY_FILE");
  }

 private:
  std::vector<std::string> roots_;
};

TEST_F(RealSyslibContractTest, RefusesAsTheFakeDoes) {
  syslib_contract::RunAll([this] { FreshRoot(); });
}

}  // namespace
