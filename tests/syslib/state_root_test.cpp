/*
 * Checks the mapping of device paths to host paths under the folder named by NIVO_ROOT, and the
 * making of the folders such a path needs. ResolveDevicePath gives a Result with the host path or
 * a refusal, and CreateParentFolders then takes that host path. Paths below /tmp land in run/nivo
 * under the root, while other paths keep their place. The fixture points NIVO_ROOT at a fresh
 * temporary folder, so the expected paths are built from root_.
 */
#include "state_root.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "error_codes.h"
#include "temp_root.h"

namespace nivo::syslib {
namespace {

using testing::TempRootTest;

class StateRootTest : public TempRootTest {};

TEST_F(StateRootTest, ResolvesDevicePathsUnderTheRoot) {
  // Only a leading "tmp" folder is moved: "/tmpfile" and "/var/tmp/x" stay where they are. Doubled
  // slashes and "." are folded away before the root is put in front.
  struct Case {
    char const* device;
    char const* host;  // relative to the root
  } const cases[] = {
      {"/etc/nivoinfo.conf", "/etc/nivoinfo.conf"},
      {"/usr/nivo/etc/nivosmtp.conf", "/usr/nivo/etc/nivosmtp.conf"},
      {"/tmp/nivosmtpoauth.conf", "/run/nivo/nivosmtpoauth.conf"},
      {"/tmp/nivosmtp_errmsg.42", "/run/nivo/nivosmtp_errmsg.42"},
      {"//etc/./nivoinfo.conf", "/etc/nivoinfo.conf"},
      {"/tmpfile", "/tmpfile"},
      {"/var/tmp/x", "/var/tmp/x"},
  };
  for (Case const& c : cases) {
    Result<std::string> host = ResolveDevicePath(c.device);
    ASSERT_TRUE(host.ok()) << c.device;
    EXPECT_EQ(host.value(), root_ + c.host) << c.device;
  }
}

// Test mails of one process run side by side: each thread that creates,
// reads and removes the process's mail error file has one of its own.
TEST_F(StateRootTest, TheOwnMailErrorFileIsOnePerThread) {
  // The name counts as the process's own only with this process's id. For process 1234 and thread
  // 1240 the host name ends in "nivosmtp_errmsg.1234.1240", while other numbers, like the 42
  // above, get no thread suffix.
  std::string const own = "/tmp/nivosmtp_errmsg." + std::to_string(getpid());
  Result<std::string> here = ResolveDevicePath(own);
  ASSERT_TRUE(here.ok());
  EXPECT_EQ(here.value(), root_ + "/run/nivo/nivosmtp_errmsg." +
                              std::to_string(getpid()) + "." +
                              std::to_string(gettid()));
  // substr(5) cuts off "/tmp/", so this asks for the same file with a doubled slash. It must be
  // recognised after folding, or two spellings would lead to two files.
  Result<std::string> again = ResolveDevicePath("/tmp//" + own.substr(5));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), here.value());
  std::string there;
  // The join is part of the same statement, so "there" is written before it is read. A failed
  // ASSERT leaves only the lambda; "there" then stays empty and the prefix check below fails.
  std::thread([&] {
    Result<std::string> other = ResolveDevicePath(own);
    ASSERT_TRUE(other.ok());
    there = other.value();
  }).join();
  EXPECT_NE(there, here.value());
  EXPECT_EQ(there.rfind(root_ + "/run/nivo/nivosmtp_errmsg.", 0), 0u);
}

TEST_F(StateRootTest, RefusesRelativeAndDotDotPaths) {
  // "/tmp/../etc/x" is refused although it would not leave the root: ".." is rejected as such, not
  // worked out.
  for (char const* bad : {"", "etc/nivoinfo.conf", "/etc/../../outside",
                          "/tmp/../etc/x", "/..", "./x"}) {
    Result<std::string> host = ResolveDevicePath(bad);
    ASSERT_FALSE(host.ok()) << bad;
    EXPECT_EQ(host.status().code(), kErrBadPath) << bad;
  }
}

TEST_F(StateRootTest, ReadsTheRootOnEveryCall) {
  // The trailing slash must not double up in the result. Changing the variable here does no harm
  // to the clean-up, as TearDown removes the folder kept in root_.
  setenv("NIVO_ROOT", "/some/where/", 1);
  EXPECT_EQ(ResolveDevicePath("/etc/a").value(), "/some/where/etc/a");
  unsetenv("NIVO_ROOT");
  EXPECT_EQ(ResolveDevicePath("/etc/a").value(), "/etc/a");
  EXPECT_EQ(ResolveDevicePath("/tmp/a").value(), "/run/nivo/a");
}

TEST_F(StateRootTest, CreatesFoldersWithTheRuntimeFolderPrivate) {
  // Maps to run/nivo/a/b, so the parents made are run, run/nivo and run/nivo/a. Only run/nivo
  // itself is closed to others with 0700; the folder below it gets the usual 0755.
  std::string const errfile = ResolveDevicePath("/tmp/a/b").value();
  ASSERT_TRUE(CreateParentFolders(errfile).ok());
  EXPECT_EQ(ModeOf(HostPath("run/nivo")), 0700);
  EXPECT_EQ(ModeOf(HostPath("run/nivo/a")), 0755);
  ASSERT_TRUE(
      CreateParentFolders(ResolveDevicePath("/usr/nivo/etc/x").value()).ok());
  EXPECT_EQ(ModeOf(HostPath("usr/nivo/etc")), 0755);
}

TEST_F(StateRootTest, ReportsAFileWhereAFolderMustBe) {
  // A plain file named "usr" blocks the folder of that name. The failure must come back as a
  // status whose message is a single line.
  WriteAll(HostPath("usr"), "not a folder");
  Status status =
      CreateParentFolders(ResolveDevicePath("/usr/nivo/etc/x").value());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message().find('\n'), std::string::npos);
}

}  // namespace
}  // namespace nivo::syslib
