// The change watch that spares settings reads their stat: changes made by
// other processes are seen by the very next read, through symbolic links
// and across fork, and a watch that cannot be had falls back to the stat.
#include "change_watch.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "nivo/file.h"
#include "nivosys_host.h"
#include "temp_root.h"

namespace nivo::syslib {
namespace {

constexpr char kFile[] = "/etc/nivoinfo.conf";

// Runs `script` in /bin/sh, another process, with $R the state root.
int Shell(std::string const& root, std::string const& script) {
  std::string const command = "R='" + root + "' /bin/sh -ec '" + script + "'";
  return std::system(command.c_str());
}

std::string Get(char const* key) {
  char buffer[256] = "X";
  NLIBCFileGetKeyValue(kFile, key, buffer, sizeof buffer, 0);
  return buffer;
}

int FailWithNoSpace(int, char const*, uint32_t) {
  errno = ENOSPC;
  return -1;
}

int StatAsNetworkFs(char const* path, struct statfs* out) {
  int const result = statfs(path, out);
  out->f_type = 0x6969;  // NFS
  return result;
}

class ChangeWatchTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    WriteAll(HostPath("etc/nivoinfo.conf"), "a=\"1\"\nb=\"x\"\n");
  }
  void TearDown() override {
    ChangeWatch::ResetInstanceForTesting(RealWatchSystem());
    TempRootTest::TearDown();
  }
};

TEST_F(ChangeWatchTest, ChangesOfTheFileOrOfAFolderOnItsPathEndTheMark) {
  struct Case {
    char const* name;
    char const* change;  // run by /bin/sh in $R
    bool unchanged;
  } const cases[] = {
      {"replaced by rename", "printf 1 >$R/etc/n; mv $R/etc/n $R/etc/f", false},
      {"rewritten in place, same size", "printf 2 >$R/etc/f", false},
      {"appended to", "printf 3 >>$R/etc/f", false},
      {"removed", "rm $R/etc/f", false},
      {"mode changed", "chmod 600 $R/etc/f", false},
      {"its folder renamed away", "mv $R/etc $R/old; mkdir $R/etc", false},
      {"the root renamed away", "mv $R $R.old; mkdir -p $R/etc", false},
      {"another file of the folder", "printf 4 >$R/etc/other", true},
      {"another folder of the root", "mkdir $R/var", true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_ + ".old");
    std::filesystem::remove_all(root_);
    WriteAll(HostPath("etc/f"), "0");
    ChangeWatch watch(RealWatchSystem());
    ChangeWatch::Mark const mark = watch.Watch(HostPath("etc/f"), root_);
    ASSERT_TRUE(mark.valid());
    EXPECT_TRUE(watch.Unchanged(mark));
    ASSERT_EQ(Shell(root_, c.change), 0);
    EXPECT_EQ(watch.Unchanged(mark), c.unchanged);
    // A new mark watches the path as it stands now.
    ChangeWatch::Mark const again = watch.Watch(HostPath("etc/f"), root_);
    EXPECT_TRUE(watch.Unchanged(again));
  }
  std::filesystem::remove_all(root_ + ".old");
}

TEST_F(ChangeWatchTest, TheNextCallSeesAChangeByAnotherProcess) {
  // Each read alone, and each read as a call of the host makes it (a write
  // batch, whose later reads do not poll the watch again).
  for (bool const in_calls : {false, true}) {
    SCOPED_TRACE(in_calls ? "calls" : "reads");
    auto call = [&] {
      if (in_calls) NIVOWriteBatchBegin();
      std::string const value = Get("a");
      EXPECT_EQ(Get("b"), "x");
      if (in_calls) {
        EXPECT_EQ(NIVOWriteBatchCommit(), 0);
      }
      return value;
    };
    ASSERT_EQ(NLIBCFileSetKeyValue(kFile, "a", "1", nullptr), 0);
    EXPECT_EQ(call(), "1");
    EXPECT_EQ(call(), "1");
    // Same size and within the same timestamp tick: only a re-read or the
    // watch can tell.
    ASSERT_EQ(Shell(root_,
                    "printf \"a=\\\"2\\\"\\nb=\\\"x\\\"\\n\" >$R/etc/t; "
                    "mv $R/etc/t $R/etc/nivoinfo.conf"),
              0);
    EXPECT_EQ(call(), "2");
    ASSERT_EQ(Shell(root_,
                    "printf \"a=\\\"3\\\"\\nb=\\\"x\\\"\\n\" "
                    ">$R/etc/nivoinfo.conf"),
              0);
    EXPECT_EQ(call(), "3");
  }
}

TEST_F(ChangeWatchTest, ConcurrentCallsNeverReadOlderThanAFinishedChange) {
  // Readers on four threads, each call in a batch as the host makes it,
  // while versions of the file are renamed in: a call that begins after
  // version N was in place must read N or later.
  std::string const path = HostPath("etc/nivoinfo.conf");
  std::atomic<int> published{0};
  std::atomic<bool> done{false};
  std::atomic<int> stale{0};
  WriteAll(path, "a=\"0\"\n");
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        int const before = published.load();
        NIVOWriteBatchBegin();
        int const read = std::atoi(Get("a").c_str());
        NIVOWriteBatchCommit();
        if (read < before) stale.fetch_add(1);
      }
    });
  }
  for (int version = 1; version <= 300; ++version) {
    WriteAll(path + ".new", "a=\"" + std::to_string(version) + "\"\n");
    std::filesystem::rename(path + ".new", path);
    published.store(version);
  }
  done.store(true);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(stale.load(), 0);
  EXPECT_EQ(Get("a"), "300");
}

TEST_F(ChangeWatchTest, AChildOfForkTakesNoneOfItsParentsChanges) {
  EXPECT_EQ(Get("a"), "1");
  pid_t const child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Reads, writes and reads again: with the parent's descriptor it would
    // take the parent's events of its own write.
    bool ok = Get("a") == "1" &&
              NLIBCFileSetKeyValue(kFile, "a", "9", nullptr) == 0 &&
              Get("a") == "9";
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Get("a"), "9");
}

TEST_F(ChangeWatchTest, ARootBehindASymbolicLinkIsSeenToBeRepointed) {
  std::string const link = root_ + "/link";
  WriteAll(root_ + "/one/etc/nivoinfo.conf", "a=\"one\"\n");
  WriteAll(root_ + "/two/etc/nivoinfo.conf", "a=\"two\"\n");
  std::filesystem::create_directory_symlink(root_ + "/one", link);
  setenv("NIVO_ROOT", link.c_str(), 1);
  EXPECT_EQ(Get("a"), "one");
  EXPECT_EQ(Get("a"), "one");
  ASSERT_EQ(Shell(root_, "ln -s $R/two $R/new; mv -T $R/new $R/link"), 0);
  EXPECT_EQ(Get("a"), "two");
  // The link's target renamed away and another folder put in its place.
  ASSERT_EQ(Shell(root_,
                  "mv $R/two $R/gone; mkdir -p $R/two/etc; "
                  "printf \"a=\\\"new\\\"\\n\" "
                  ">$R/two/etc/nivoinfo.conf"),
            0);
  EXPECT_EQ(Get("a"), "new");
}

TEST_F(ChangeWatchTest, WithoutAWatchReadsFallBackToTheStat) {
  struct Case {
    char const* name;
    WatchSystem system;
  } const cases[] = {
      {"watch limit reached", {FailWithNoSpace, RealWatchSystem().stat_fs}},
      {"network file system", {RealWatchSystem().add_watch, StatAsNetworkFs}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    ChangeWatch::ResetInstanceForTesting(c.system);
    EXPECT_FALSE(ChangeWatch::Instance()
                     .Watch(HostPath("etc/nivoinfo.conf"), root_)
                     .valid());
    ASSERT_EQ(NLIBCFileSetKeyValue(kFile, "a", "1", nullptr), 0);
    EXPECT_EQ(Get("a"), "1");
    ASSERT_EQ(Shell(root_,
                    "printf \"a=\\\"5\\\"\\nb=\\\"x\\\"\\n\" "
                    ">$R/etc/nivoinfo.conf"),
              0);
    EXPECT_EQ(Get("a"), "5");
    ASSERT_EQ(Shell(root_, "rm $R/etc/nivoinfo.conf"), 0);
    EXPECT_EQ(Get("a"), "");
  }
}

}  // namespace
}  // namespace nivo::syslib
