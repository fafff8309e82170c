// The test mails' records written behind the answer: every record handed
// over is in the queue once WaitForTestMailRecords returns, from threads at
// once and in a forked child, with a sent mail's server failure run ended
// in the same commit.
#include "queue/test_mail_recorder.h"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "queue/delivery_health.h"
#include "queue/queue_repair.h"
#include "queue/queue_store.h"
#include "temp_root.h"

namespace nivo::syslib {
namespace {

namespace mq = mailqueue;

// The tests check their results by reading the queue back, and the size checks count the whole
// queue, so each test has to start with an empty one.
class TestMailRecorderTest : public testing::TempRootTest {
 protected:
  static mq::TestMailOutcome Outcome(std::string const& to, bool sent,
                                     std::string const& destination) {
    mq::TestMailOutcome outcome;
    outcome.subject = "Test message from nas";
    outcome.to = {to};
    outcome.message_id = "<" + to + ">";
    outcome.sent = sent;
    outcome.stage = sent ? "" : "recipient";
    outcome.reply = sent ? "250 OK" : "recipient failed: 550 no";
    outcome.destination = destination;
    return outcome;
  }

  static std::vector<mq::QueueItem> Items() {
    auto view = mq::ReadQueueView(1000);
    // EXPECT, since gtest's ASSERT macros need a function returning void; a failed read is
    // reported and yields an empty list.
    EXPECT_TRUE(view.ok()) << view.status().message();
    return view.ok() ? view.value().items : std::vector<mq::QueueItem>();
  }

  // A run of failures of `destination` as the worker starts one.
  static void Failing(std::string const& destination) {
    // Commits only if both Begin and the note succeeded; otherwise the first error is what the
    // lambda returns.
    Status noted = mq::WithQueue([&](mq::Database& db) {
      mq::Transaction transaction(&db);
      Status status = transaction.Begin();
      if (status.ok())
        status = mq::NoteServerFailure(&db, destination, 1000, "refused");
      return status.ok() ? transaction.Commit() : status;
    });
    // A failed ASSERT here leaves this helper only; the calling test is marked failed but runs on.
    ASSERT_TRUE(noted.ok()) << noted.message();
  }

  static bool HealthOf(std::string const& destination) {
    bool found = false;
    Status read = mq::WithQueue([&](mq::Database& db) {
      auto select =
          db.Prepare("SELECT 1 FROM delivery_health WHERE destination = ?");
      if (!select.ok()) return select.status();
      // Step returning false may mean no row or an error, so the statement's status is returned
      // after it to tell the two apart.
      found = select.value().Bind(1, destination).Step();
      return select.value().status();
    });
    EXPECT_TRUE(read.ok()) << read.message();
    return found;
  }
};

TEST_F(TestMailRecorderTest, EveryRecordFromThreadsAtOnceIsListedAfterTheWait) {
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run.
    senders.emplace_back([t] {
      for (int i = 0; i < kEach; ++i)
        mq::RecordTestMailLater(Outcome(
            "t" + std::to_string(t) + "-" + std::to_string(i) + "@example.com",
            i % 2 == 0, "smtp:mail.example.com:25"));
    });
  }
  // Joined before the wait, so that all 100 records have been handed over by the time it begins.
  for (auto& sender : senders) sender.join();
  mq::WaitForTestMailRecords();

  std::vector<mq::QueueItem> const items = Items();
  ASSERT_EQ(items.size(), static_cast<size_t>(kThreads * kEach));
  for (auto const& item : items) {
    ASSERT_EQ(item.to.size(), 1u);
    bool const sent = item.status == "sent";
    SCOPED_TRACE(item.to[0]);
    EXPECT_EQ(item.kind, "test");
    EXPECT_EQ(item.message_id, "<" + item.to[0] + ">");
    EXPECT_EQ(item.last_reply, sent ? "250 OK" : "recipient failed: 550 no");
    EXPECT_TRUE(sent || item.status == "failed") << item.status;
  }
  // Each thread's records keep their order: ids grow with i.
  for (int t = 0; t < kThreads; ++t) {
    int64_t last = 0;
    // The trailing dash ends the thread number, so "t1-" would not match a "t10-" address if
    // kThreads grew.
    std::string const prefix = "t" + std::to_string(t) + "-";
    // Walked from the back, so the check passes only if a thread's items are listed with the
    // highest id first.
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
      if (it->to[0].rfind(prefix, 0) != 0) continue;
      EXPECT_GT(it->id, last) << it->to[0];
      last = it->id;
    }
  }
}

TEST_F(TestMailRecorderTest, ASentMailEndsItsServersRunAndAFailedOneDoesNot) {
  Failing("smtp:mail.example.com:25");
  Failing("smtp:other.example.com:25");
  mq::RecordTestMailLater(
      Outcome("a@example.com", false, "smtp:mail.example.com:25"));
  // Waiting between the two mails lets the state after the failed one be checked before the sent
  // one changes it.
  mq::WaitForTestMailRecords();
  EXPECT_TRUE(HealthOf("smtp:mail.example.com:25"));

  mq::RecordTestMailLater(
      Outcome("b@example.com", true, "smtp:mail.example.com:25"));
  mq::WaitForTestMailRecords();
  EXPECT_FALSE(HealthOf("smtp:mail.example.com:25"));
  // Another server's run is its own.
  EXPECT_TRUE(HealthOf("smtp:other.example.com:25"));
  // Both mails are listed, the failed one too, while the two failure runs add no items of their
  // own.
  EXPECT_EQ(Items().size(), 2u);
}

#if !defined(__SANITIZE_THREAD__)
// ThreadSanitizer does not let a forked child of a process with threads
// start threads; the child's recorder is one.
TEST_F(TestMailRecorderTest, AForkedChildRecordsWithAThreadOfItsOwn) {
  for (int i = 0; i < 20; ++i)
    mq::RecordTestMailLater(
        Outcome("parent-" + std::to_string(i) + "@example.com", true, ""));
  // Forked while the parent's thread waits for more: the child has none.
  mq::WaitForTestMailRecords();
  // fork copies only the calling thread, so the recorder's thread does not exist in the child.
  pid_t const child = fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit code, as gtest failures recorded in its memory would not
  // reach the parent. _exit also skips the fixture's teardown, which is the parent's to run.
  if (child == 0) {
    mq::RecordTestMailLater(Outcome("child@example.com", true, ""));
    mq::WaitForTestMailRecords(std::chrono::seconds(10));
    auto view = mq::ReadQueueView(1000);
    bool found = false;
    if (view.ok()) {
      for (auto const& item : view.value().items)
        found =
            found || item.to == std::vector<std::string>{"child@example.com"};
    }
    _exit(found ? 0 : 1);
  }
  int status = 0;
  // Once the child has been reaped its record is either in the queue or lost, so the counts below
  // do not race with it.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  mq::WaitForTestMailRecords();
  int parents = 0;
  int children = 0;
  for (auto const& item : Items()) {
    parents += item.to[0].rfind("parent-", 0) == 0;
    children += item.to[0] == "child@example.com";
  }
  // Exact counts also catch duplicates: a child writing the parent's records again would push this
  // above 20.
  EXPECT_EQ(parents, 20);
  EXPECT_EQ(children, 1);
}
#endif

}  // namespace
}  // namespace nivo::syslib
