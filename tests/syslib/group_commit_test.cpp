// Calls committing the same file at once (group_commit.h): all land, each
// whole, and a failed replacement fails exactly its own calls.
#include "group_commit.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "event_log.h"
#include "kv_file.h"
#include "nivo/error.h"
#include "nivo/file.h"
#include "nivo/log.h"
#include "nivosys_host.h"
#include "temp_root.h"

namespace nivo::syslib {
namespace {

constexpr char kInfo[] = "/etc/nivoinfo.conf";
constexpr char kSmtp[] = "/usr/nivo/etc/nivosmtp.conf";
constexpr int kCalls = 32;
constexpr uint32_t kCode = 0x11801007;

// Calls as the host runs them: a batch around `body` each; once every body
// ran, `between` runs, and then all calls commit at once so that their
// commits meet. Returns each call's commit result and last error.
struct Outcome {
  int result;
  int error;
};
template <typename Body, typename Between>
std::vector<Outcome> RunTogether(int calls, Body body, Between between) {
  std::vector<Outcome> outcomes(calls);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < calls; ++i) {
    threads.emplace_back([&, i] {
      ASSERT_EQ(NIVOWriteBatchBegin(), 0);
      body(i);
      ++ready;
      while (!go.load()) std::this_thread::yield();
      outcomes[i].result = NIVOWriteBatchCommit();
      outcomes[i].error = outcomes[i].result == 0 ? 0 : NLIBCErrGet();
    });
  }
  while (ready.load() < calls) std::this_thread::yield();
  between();
  go = true;
  for (std::thread& thread : threads) thread.join();
  return outcomes;
}

std::map<std::string, int> RecordsByText() {
  std::map<std::string, int> texts;
  auto events = ReadRecentEvents(500);
  EXPECT_TRUE(events.has_value());
  if (events.has_value()) {
    for (EventRecord const& event : *events) ++texts[event.text1];
  }
  return texts;
}

using GroupCommitTest = testing::TempRootTest;

TEST_F(GroupCommitTest, EveryCallLandsWholeWithItsRecordsInTheOrderStored) {
  ASSERT_TRUE(WriteKeys(kInfo, {{"other", "kept"}}).ok());
  std::vector<Outcome> const outcomes = RunTogether(
      kCalls,
      [](int i) {
        std::string const n = std::to_string(i);
        // Its own key, and a login name with its password: always one call's.
        ASSERT_EQ(NLIBCINFOSetKeyValue(("own_" + n).c_str(), n.c_str()), 0);
        ASSERT_EQ(NLIBCINFOSetKeyValue("eventuser", ("user" + n).c_str()), 0);
        ASSERT_EQ(
            NLIBCINFOSetKeyValue("eventpasscrypted", ("pass" + n).c_str()), 0);
        ASSERT_EQ(NIVOLogSet1(2, 1, kCode, ("user" + n).c_str(), "", "", ""),
                  0);
        ASSERT_EQ(NIVOLogSet1(2, 1, kCode, ("user" + n).c_str(), "", "", ""),
                  0);
      },
      [] {});
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(outcomes[i].result, 0) << "call " << i;
    Result<std::optional<std::string>> own =
        ReadKey(kInfo, "own_" + std::to_string(i));
    ASSERT_TRUE(own.ok());
    EXPECT_EQ(own.value(), std::to_string(i)) << "call " << i << " lost";
  }
  Result<std::optional<std::string>> user = ReadKey(kInfo, "eventuser");
  Result<std::optional<std::string>> pass = ReadKey(kInfo, "eventpasscrypted");
  ASSERT_TRUE(user.ok() && pass.ok() && user.value().has_value());
  EXPECT_EQ("pass" + user.value()->substr(4), pass.value());
  EXPECT_EQ(ReadKey(kInfo, "other").value(), "kept");

  // Both records of every call, and the newest tells of the stored login.
  std::map<std::string, int> const texts = RecordsByText();
  EXPECT_EQ(texts.size(), static_cast<size_t>(kCalls));
  for (auto const& [text, count] : texts) EXPECT_EQ(count, 2) << text;
  auto newest = ReadRecentEvents(1);
  ASSERT_TRUE(newest.has_value() && newest->size() == 1);
  EXPECT_EQ(newest->front().text1, user.value());
}

// Callers that commit one after the other on threads of their own, never
// waiting for each other: groups form and overlap (one stores while others
// wait for the log), and the records of several may go out together.
TEST_F(GroupCommitTest, OverlappingGroupsKeepEveryRecordInTheOrderStored) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  ASSERT_TRUE(WriteKeys(kInfo, {{"other", "kept"}}).ok());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        std::string const n = std::to_string(t) + "-" + std::to_string(r);
        std::string const own =
            "own_" + std::to_string(t) + "_" + std::to_string(r);
        bool ok = NIVOWriteBatchBegin() == 0 &&
                  NLIBCINFOSetKeyValue(own.c_str(), "1") == 0 &&
                  NLIBCINFOSetKeyValue("last", n.c_str()) == 0 &&
                  NIVOLogSet1(2, 1, kCode, n.c_str(), "", "", "") == 0;
        ok = NIVOWriteBatchCommit() == 0 && ok;
        if (!ok) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);

  auto events = ReadRecentEvents(kThreads * kRounds + 10);
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), static_cast<size_t>(kThreads * kRounds));
  // Oldest first: each thread's records in its own order, once each.
  std::vector<int> next_round(kThreads, 0);
  for (auto it = events->rbegin(); it != events->rend(); ++it) {
    std::string const& text = it->text1;
    size_t const dash = text.find('-');
    ASSERT_NE(dash, std::string::npos) << text;
    int const t = std::stoi(text.substr(0, dash));
    std::string const r = text.substr(dash + 1);
    EXPECT_EQ(std::stoi(r), next_round[t]++) << text;
    EXPECT_EQ(ReadKey(kInfo, "own_" + std::to_string(t) + "_" + r).value(), "1")
        << text;
  }
  // The newest record tells of the change stored last.
  EXPECT_EQ(ReadKey(kInfo, "last").value(), events->front().text1);
  EXPECT_EQ(ReadKey(kInfo, "other").value(), "kept");
}

// One call's batch: its own key, "last", and a record of `n`.
int CommitOne(std::string const& n) {
  bool ok = NIVOWriteBatchBegin() == 0 &&
            NLIBCINFOSetKeyValue(("own_" + n).c_str(), "1") == 0 &&
            NLIBCINFOSetKeyValue("last", n.c_str()) == 0 &&
            NIVOLogSet1(2, 1, kCode, n.c_str(), "", "", "") == 0;
  return NIVOWriteBatchCommit() == 0 && ok ? 0 : -1;
}

bool StoredWithin(std::string const& n, std::chrono::seconds limit) {
  auto const end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    Result<std::optional<std::string>> own = ReadKey(kInfo, "own_" + n);
    if (own.ok() && own.value() == "1") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// The log held by another writer: the first group's records wait, the next
// two groups store meanwhile and then go out together, after the first's.
TEST_F(GroupCommitTest, GroupsStoredWhileTheLogWaitsAreLoggedInOrder) {
  ASSERT_EQ(CommitOne("first"), 0);  // the event log exists
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(HostPath("var/lib/nivo/eventlog.db").c_str(), &other),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::vector<int> results(3, -1);
  std::vector<std::thread> threads;
  char const* const names[] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] { results[i] = CommitOne(names[i]); });
    EXPECT_TRUE(StoredWithin(names[i], std::chrono::seconds(5))) << names[i];
  }
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(results, (std::vector<int>{0, 0, 0}));

  auto events = ReadRecentEvents(10);
  ASSERT_TRUE(events.has_value());
  std::vector<std::string> texts;
  for (auto it = events->rbegin(); it != events->rend(); ++it) {
    texts.push_back(it->text1);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "a", "b", "c"}));
  EXPECT_EQ(ReadKey(kInfo, "last").value(), "c");
}

TEST_F(GroupCommitTest, AFailedReplacementFailsOnlyItsCallsAndWritesNoRecord) {
  ASSERT_EQ(NLIBCFileSetKeyValue(kSmtp, "k", "old", "%s=\"%s\"\n"), 0);
  std::string const smtp = HostPath("usr/nivo/etc/nivosmtp.conf");
  // Even calls write the file that cannot be replaced (a folder stands in
  // its place at commit), odd ones another file.
  std::vector<Outcome> const outcomes = RunTogether(
      kCalls,
      [&](int i) {
        std::string const n = std::to_string(i);
        if (i % 2 == 0) {
          ASSERT_EQ(NLIBCFileSetKeyValue(kSmtp, "k", n.c_str(), "%s=\"%s\"\n"),
                    0);
        } else {
          ASSERT_EQ(NLIBCINFOSetKeyValue(("own_" + n).c_str(), n.c_str()), 0);
        }
        ASSERT_EQ(NIVOLogSet1(2, 1, kCode, ("call" + n).c_str(), "", "", ""),
                  0);
      },
      [&] {
        std::filesystem::remove(smtp);
        std::filesystem::create_directories(smtp);
      });
  std::map<std::string, int> const texts = RecordsByText();
  for (int i = 0; i < kCalls; ++i) {
    std::string const n = std::to_string(i);
    if (i % 2 == 0) {
      EXPECT_EQ(outcomes[i].result, -1) << "call " << i;
      EXPECT_NE(outcomes[i].error, 0) << "call " << i << " has no error";
      EXPECT_EQ(texts.count("call" + n), 0u) << "record of a lost change";
    } else {
      EXPECT_EQ(outcomes[i].result, 0) << "call " << i;
      EXPECT_EQ(ReadKey(kInfo, "own_" + n).value(), n);
      EXPECT_EQ(texts.count("call" + n), 1u) << "call " << i;
    }
  }
}

}  // namespace
}  // namespace nivo::syslib
