// The rules file: read once per version, written whole (0600) under a lock
// that every process takes, with no change lost between processes.
#include "rules/rules_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "rules/book_codec.h"
#include "temp_root.h"

namespace nivo::notify {
namespace {

// Relative to the temporary root; HostPath turns it into the real path for the checks that bypass
// the store.
constexpr char kFile[] = "etc/nivo/notify_rules.json";

class RulesStoreTest : public syslib::testing::TempRootTest {
 protected:
  // Returns the shared pointer itself, so a test can tell by its address whether the book was
  // parsed again. A failed load is recorded and gives null.
  std::shared_ptr<RuleBook const> Load() {
    syslib::Result<std::shared_ptr<RuleBook const>> book = LoadRuleBook();
    EXPECT_TRUE(book.ok()) << book.status().message();
    return book.ok() ? book.value() : nullptr;
  }

  // The function edits the book in place and returns true to have it written; false leaves the
  // file alone. The name is captured by reference, which works because the function runs before
  // ChangeRuleBook returns.
  static syslib::Status AddGroup(std::string const& name) {
    return ChangeRuleBook([&](RuleBook* book) -> syslib::Result<bool> {
      book->groups.push_back(Group{name, {name + "@example.com"}});
      return true;
    });
  }
};

TEST_F(RulesStoreTest, WithoutTheFileTheDefaultRuleAloneAndNothingWritten) {
  std::shared_ptr<RuleBook const> book = Load();
  ASSERT_NE(book, nullptr);
  ASSERT_EQ(book->rules.size(), 1u);
  EXPECT_EQ(book->rules[0].name, "default");
  // The default rule names the group "default" although the book lists no groups, so that name is
  // valid without an entry.
  EXPECT_EQ(book->rules[0].groups, std::vector<std::string>{"default"});
  EXPECT_TRUE(book->groups.empty());
  EXPECT_FALSE(book->mute);
  // A change its function declines writes nothing, not even the default.
  ASSERT_TRUE(ChangeRuleBook([](RuleBook*) -> syslib::Result<bool> {
                return false;
              }).ok());
  // ReadAll gives this marker for a file that does not exist.
  EXPECT_EQ(ReadAll(HostPath(kFile)), "<absent>");
}

TEST_F(RulesStoreTest, TheBookIsParsedAgainOnlyWhenTheFileChanges) {
  std::shared_ptr<RuleBook const> first = Load();
  // Compares addresses, not contents: an equal but newly parsed book would fail.
  EXPECT_EQ(Load(), first);  // the same parse

  ASSERT_TRUE(AddGroup("ops").ok());
  EXPECT_EQ(ModeOf(HostPath(kFile)), 0600);
  std::shared_ptr<RuleBook const> changed = Load();
  ASSERT_EQ(changed->groups.size(), 1u);
  EXPECT_EQ(changed->groups[0].name, "ops");
  EXPECT_EQ(Load(), changed);

  // Another writer that edits the file in place, same size, is seen too.
  std::string bytes = ReadAll(HostPath(kFile));
  bytes.replace(bytes.find("\"ops\""), 5, "\"dev\"");
  WriteAll(HostPath(kFile), bytes);
  std::shared_ptr<RuleBook const> edited = Load();
  ASSERT_EQ(edited->groups.size(), 1u);
  EXPECT_EQ(edited->groups[0].name, "dev");

  // And the file's removal brings the default book back.
  ASSERT_EQ(unlink(HostPath(kFile).c_str()), 0);
  EXPECT_TRUE(Load()->groups.empty());
}

// Each child adds 10 groups with names of its own, g0_0 to g3_9. If two processes read the same
// book and both wrote it back, one addition would vanish and the total would fall below 40.
TEST_F(RulesStoreTest, ChangesFromManyProcessesAreAllKept) {
  constexpr int kProcesses = 4;
  constexpr int kEach = 10;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t const pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i) {
        std::string const name =
            "g" + std::to_string(p) + "_" + std::to_string(i);
        // _exit leaves without running the fixture's cleanup, which belongs to the parent. The
        // exit status carries the result, since a failure recorded in the child would not reach
        // the parent's report.
        if (!AddGroup(name).ok()) _exit(1);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // This process read the file before the children wrote it.
  EXPECT_EQ(Load()->groups.size(),
            static_cast<std::size_t>(kProcesses * kEach));
}

TEST_F(RulesStoreTest, AChangeWaitsForTheLockAndReadsWhatItsHolderWrote) {
  // Also creates the lock file: the child opens it without O_CREAT and would exit with 1 if it
  // were absent.
  ASSERT_TRUE(AddGroup("first").ok());
  std::string const lock_path = HostPath("etc/nivo/.notify_rules.json.lock");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t const pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Holds the lock, tells the parent, then changes the file and lets go.
    int const fd = open(lock_path.c_str(), O_RDWR);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
    // Sent only once the lock is held, so the parent cannot start its change too early.
    if (write(ready[1], "x", 1) != 1) _exit(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Starts from the default book, so the group "first" is gone from what the holder writes.
    RuleBook book = DefaultRuleBook();
    book.groups.push_back(Group{"holder", {}});
    std::string const text = EncodeBook(book);
    std::string const temp = HostPath("etc/nivo/holder.tmp");
    int const out = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || write(out, text.data(), text.size()) !=
                       static_cast<ssize_t>(text.size()))
      _exit(1);
    close(out);
    // The rename swaps in the complete file at once, so a reader never meets a half-written one.
    if (rename(temp.c_str(), HostPath(kFile).c_str()) != 0) _exit(1);
    _exit(0);  // the lock goes with the process
  }
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  auto const start = std::chrono::steady_clock::now();
  ASSERT_TRUE(AddGroup("waiter").ok());
  // The holder sleeps 300 ms, but this clock starts a little after that sleep may have begun,
  // hence the lower bound of 200.
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(200));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::shared_ptr<RuleBook const> book = Load();
  // Had the waiter read the book before it got the lock, it would have written "first" and
  // "waiter" and lost the holder's group.
  ASSERT_EQ(book->groups.size(), 2u);
  EXPECT_EQ(book->groups[0].name, "holder");
  EXPECT_EQ(book->groups[1].name, "waiter");
  close(ready[0]);
  close(ready[1]);
}

TEST_F(RulesStoreTest, ADamagedFileIsAFailureAndStaysAsItWas) {
  WriteAll(HostPath(kFile), "{\"rules\": [{\"name\": 5}]}");
  syslib::Result<std::shared_ptr<RuleBook const>> book = LoadRuleBook();
  ASSERT_FALSE(book.ok());
  EXPECT_NE(book.status().message().find("rules[0] rule.name"),
            std::string::npos)
      << book.status().message();
  // A change has to read the book first, so it fails too, and must not replace the damaged file
  // with a default one.
  EXPECT_FALSE(AddGroup("ops").ok());
  EXPECT_EQ(ReadAll(HostPath(kFile)), "{\"rules\": [{\"name\": 5}]}");
}

}  // namespace
}  // namespace nivo::notify
