// A fresh state root per test: a temporary folder named by NIVO_ROOT (and no
// NIVO_KEY_FILE), removed with everything in it afterwards.
#ifndef NIVO_TESTS_SYSLIB_TEMP_ROOT_H_
#define NIVO_TESTS_SYSLIB_TEMP_ROOT_H_

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace nivo::syslib::testing {

class TempRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "nivosys-test-XXXXXX")
            .string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    setenv("NIVO_ROOT", root_.c_str(), 1);
    unsetenv("NIVO_KEY_FILE");
  }

  void TearDown() override {
    unsetenv("NIVO_ROOT");
    unsetenv("NIVO_KEY_FILE");
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // The host path of a path under the root ("etc/nivoinfo.conf").
  std::string HostPath(std::string const& relative) const {
    return root_ + "/" + relative;
  }

  // The bytes of a file, or "<absent>".
  static std::string ReadAll(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<absent>";
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static void WriteAll(std::string const& path, std::string const& bytes) {
    std::filesystem::create_directories(
        std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  static int ModeOf(std::string const& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777)
                                         : -1;
  }

  std::string root_;
};

}  // namespace nivo::syslib::testing

#endif  // NIVO_TESTS_SYSLIB_TEMP_ROOT_H_
