// Concurrent writers and writers killed mid-write, on one real file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kv_file.h"
#include "kv_format.h"
#include "nivo/file.h"
#include "temp_root.h"

namespace nivo::syslib {
namespace {

constexpr char kFile[] = "/usr/nivo/etc/nivosmtp.conf";
constexpr char kHostFile[] = "usr/nivo/etc/nivosmtp.conf";

// Every line of `text` is a key line and the text ends with a newline.
::testing::AssertionResult ParsesCompletely(std::string const& text) {
  // The length test comes first because back() on an empty string is undefined. An empty text
  // therefore counts as complete.
  if (!text.empty() && text.back() != '\n') {
    return ::testing::AssertionFailure() << "torn file: " << text;
  }
  KvDocument const document = KvDocument::Parse(text);
  size_t start = 0;
  // The newline check above is what makes this loop sound: a final newline means find() succeeds
  // for each line, so `end` is never npos and `start` lands exactly on text.size() after the last
  // line.
  while (start < text.size()) {
    size_t const end = text.find('\n', start);
    std::string const line = text.substr(start, end - start);
    size_t const equals = line.find('=');
    if (equals == std::string::npos ||
        document.Get(line.substr(0, equals)) == std::nullopt) {
      return ::testing::AssertionFailure() << "bad line: " << line;
    }
    start = end + 1;
  }
  return ::testing::AssertionSuccess();
}

// Reads keys whose values are quoted whole numbers. Callers pass text that has the form checked by
// ParsesCompletely; a bare or non-numeric value would be cut wrongly or make std::stol throw.
std::map<std::string, long> Values(std::string const& text) {
  std::map<std::string, long> values;
  size_t start = 0;
  while (start < text.size()) {
    size_t const end = text.find('\n', start);
    std::string const line = text.substr(start, end - start);
    size_t const equals = line.find('=');
    // The offsets step over the equals sign and both quotes. For w0_k1="42" the equals sign is at
    // 5 and the size is 10, so two characters are taken from position 7, which gives 42.
    values[line.substr(0, equals)] =
        std::stol(line.substr(equals + 2, line.size() - equals - 3));
    start = end + 1;
  }
  return values;
}

class KvDurabilityTest : public testing::TempRootTest {};

TEST_F(KvDurabilityTest, ConcurrentWritersLoseNoUpdate) {
  constexpr int kWriters = 8;
  constexpr int kWrites = 500;
  constexpr int kKeysPerWriter = 50;
  std::string const host = HostPath(kHostFile);

  std::vector<pid_t> children;
  for (int writer = 0; writer < kWriters; ++writer) {
    // The writers are processes, not threads, so they share nothing but the file and whatever
    // locking the library does across processes. A child leaves through _exit, which keeps it from
    // running the rest of the test or the fixture's cleanup.
    pid_t const pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kWrites; ++i) {
        // Each writer has its own 50 keys and goes round them ten times in 500 writes. With a
        // single writer per key and a rising i, the values of a key can only grow, which the
        // reader below relies on.
        std::string const key = "w" + std::to_string(writer) + "_k" +
                                std::to_string(i % kKeysPerWriter);
        if (NLIBCFileSetKeyValue(kFile, key.c_str(), std::to_string(i).c_str(),
                                 nullptr) != 0) {
          _exit(1);
        }
      }
      _exit(0);
    }
    children.push_back(pid);
  }

  // Meanwhile every snapshot parses, and no key ever goes back to an older
  // value.
  std::map<std::string, long> newest;
  int snapshots = 0;
  std::map<pid_t, int> exit_status;
  // exit_status also records which children have been reaped, since waitpid on a reaped child
  // would fail. WNOHANG keeps the loop reading while writers run, and because the read follows the
  // reaping, the last pass sees the finished file.
  while (exit_status.size() < children.size()) {
    for (pid_t pid : children) {
      int status = 0;
      if (exit_status.count(pid) == 0 &&
          waitpid(pid, &status, WNOHANG) == pid) {
        exit_status[pid] = status;
      }
    }
    std::string const text = ReadAll(host);
    // This is how ReadAll reports a file that no writer has created yet; the marker has no final
    // newline and would otherwise be taken for a torn file.
    if (text == "<absent>") continue;
    ASSERT_TRUE(ParsesCompletely(text));
    for (auto const& [key, value] : Values(text)) {
      // newest[key] starts at 0 for a key not seen before. That is the smallest value written, so
      // a first sighting always passes.
      ASSERT_GE(value, newest[key]) << key;
      newest[key] = value;
    }
    ++snapshots;
  }
  for (auto const& [pid, status] : exit_status) {
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "writer failed";
  }
  std::map<std::string, long> const final_values = Values(ReadAll(host));
  // 8 writers with 50 keys each make 400. If one writer's rewrite were based on an outdated copy
  // of the file, another writer's key could be missing here.
  ASSERT_EQ(final_values.size(), size_t{kWriters * kKeysPerWriter});
  for (int writer = 0; writer < kWriters; ++writer) {
    for (int k = 0; k < kKeysPerWriter; ++k) {
      std::string const key =
          "w" + std::to_string(writer) + "_k" + std::to_string(k);
      // Key k is last written in the final round, at i = 450 + k. For k = 7 that is 457, and 457 %
      // 50 is 7 again.
      EXPECT_EQ(final_values.at(key), kWrites - kKeysPerWriter + k) << key;
    }
  }
  EXPECT_GT(snapshots, 0);
}

TEST_F(KvDurabilityTest, WritersKilledAtRandomMomentsLeaveOldOrNewValues) {
  constexpr int kKills = 200;
  std::string const host = HostPath(kHostFile);
  // The children never write this key, so it shows whether a rewrite cut short can lose data that
  // it was only carrying over.
  ASSERT_TRUE(WriteKeys(kFile, {{"keep", "7"}}).ok());
  // The fixed seed repeats the same delays in each run, though the point where a kill lands still
  // depends on scheduling.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_us(0, 3000);
  long last = 0;
  int advanced = 0;
  int mid_write = 0;  // kills that left a temporary file: informative only
  for (int round = 0; round < kKills; ++round) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t const pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      // Each write sets three keys together; all three always agree. The
      // writer reports its first write, then keeps writing until killed.
      for (long n = last + 1;; ++n) {
        std::string const value = std::to_string(n);
        if (!WriteKeys(kFile, {{"a", value}, {"b", value}, {"c", value}})
                 .ok()) {
          _exit(1);
        }
        // Only the first write of a round is reported. The parent may then count on at least last
        // + 1 being stored before it sends the kill.
        if (n == last + 1 && write(ready[1], "w", 1) != 1) _exit(1);
      }
    }
    // The parent has to drop its own write end. With it open, read() would block for good if the
    // child died before reporting; closed, read() returns 0 and the assertion fails.
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the writer failed";
    close(ready[0]);
    usleep(delay_us(random));  // the kill lands somewhere in a later write
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child that stopped through its own _exit(1) has an exit status, not a signal, so a failed
    // write is not mistaken for the kill.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed in round " << round;

    Result<int> stale = RemoveStaleTempFiles("/usr/nivo/etc");
    ASSERT_TRUE(stale.ok());
    // One writer has at most one temporary file in progress, and the leftovers are cleared in
    // every round, so the count cannot build up.
    ASSERT_LE(stale.value(), 1) << "round " << round;
    mid_write += stale.value();
    std::string const text = ReadAll(host);
    ASSERT_TRUE(ParsesCompletely(text)) << "round " << round;
    std::map<std::string, long> values = Values(text);
    ASSERT_EQ(values["keep"], 7) << "round " << round;
    if (values.count("a") != 0) {
      ASSERT_EQ(values["a"], values["b"]) << "round " << round;
      ASSERT_EQ(values["a"], values["c"]) << "round " << round;
      ASSERT_GE(values["a"], last) << "round " << round;
      // The child confirmed last + 1 before the kill, so the stored value should be past `last` in
      // every round. That is why the test ends by expecting `advanced` to equal kKills.
      if (values["a"] > last) ++advanced;
      last = values["a"];
    }
  }
  // What a killed writer left behind was removed (above) and the next
  // write leaves nothing of its own.
  ASSERT_TRUE(WriteKeys(kFile, {{"a", "done"}}).ok());
  std::vector<std::string> names;
  for (auto const& entry :
       std::filesystem::directory_iterator(HostPath("usr/nivo/etc"))) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"nivosmtp.conf"});
  // Read through KvDocument and not Values(), because "a" now holds the word "done", which
  // std::stol would reject.
  EXPECT_EQ(KvDocument::Parse(ReadAll(host)).Get("keep"), "7");
  EXPECT_EQ(advanced, kKills);
  RecordProperty("kills_mid_write", mid_write);
}

}  // namespace
}  // namespace nivo::syslib
