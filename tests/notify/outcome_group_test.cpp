// A lane's group of outcomes: commits reach the journal at once (a killed
// process keeps them), the delivery log lines wait until the group is made
// durable, and the connection's commits wait for the disk again after it;
// while a group is open its connection checkpoints the journal seldom, and
// the journal's file is cut back once it is checkpointed again.
#include "worker/outcome_group.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "queue/queue_db.h"
#include "temp_root.h"

namespace nivo::syslib::mailqueue {
namespace {

class OutcomeGroupTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    auto db = Database::Open();
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = std::move(db.value());
    // The lines go to the system log; LOG_PERROR copies them to stderr,
    // which goes to a file.
    captured_ = HostPath("stderr.txt");
    saved_ = dup(STDERR_FILENO);
    int const file =
        open(captured_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    dup2(file, STDERR_FILENO);
    close(file);
    openlog("outcome_group_test", LOG_PERROR, LOG_MAIL);
  }
  void TearDown() override {
    closelog();
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    db_.reset();
    TempRootTest::TearDown();
  }
  int64_t Synchronous() {
    auto select = db_->Prepare("PRAGMA synchronous");
    EXPECT_TRUE(select.ok() && select.value().Step());
    return select.ok() ? select.value().Int(0) : -1;
  }
  void Commit(int64_t id, std::string const& reply = "250 ok") {
    Transaction transaction(db_.get());
    ASSERT_TRUE(transaction.Begin().ok());
    auto insert = db_->Prepare(
        "INSERT INTO attempts(notification_id, time, stage, reply, outcome)"
        " VALUES(?, 0, '', ?, 'sent')");
    ASSERT_TRUE(insert.ok());
    ASSERT_TRUE(insert.value().Bind(1, id).Bind(2, reply).Run().ok());
    ASSERT_TRUE(transaction.Commit().ok());
  }
  off_t JournalBytes() {
    struct stat st {};
    EXPECT_EQ(stat((db_->path() + "-wal").c_str(), &st), 0);
    return st.st_size;
  }
  int64_t SeenByAnotherConnection() {
    auto other = Database::Open();
    EXPECT_TRUE(other.ok());
    auto select = other.value()->Prepare("SELECT count(*) FROM attempts");
    EXPECT_TRUE(select.ok() && select.value().Step());
    return select.value().Int(0);
  }
  static DeliveryLogLine Line(int64_t id, Attempt const* attempt) {
    DeliveryLogLine line;
    line.ids = {id};
    line.attempt = attempt;
    line.status = "sent";
    line.attempts = 1;
    return line;
  }
  std::string Log() { return ReadAll(captured_); }

  std::unique_ptr<Database> db_;
  std::string captured_;
  int saved_ = -1;
};

TEST_F(OutcomeGroupTest, LinesWaitForTheSyncAndCommitsWaitForTheDiskAfter) {
  ASSERT_EQ(Synchronous(), 2);  // FULL
  OutcomeGroup group;
  ASSERT_TRUE(group.Begin(db_.get()).ok());
  EXPECT_TRUE(group.open());
  EXPECT_EQ(Synchronous(), 1);  // NORMAL while the group is open

  {
    Attempt attempt;  // gone before the line is written: the group copies it
    attempt.to = {"ops@example.com"};
    attempt.destination = "smtp:127.0.0.1:25";
    attempt.reply = "250 2.0.0 queued as A1";
    Commit(41);
    ASSERT_TRUE(group.Report(Line(41, &attempt)).ok());
  }
  // Committed, not held in an open transaction: another connection (and
  // the next start after a kill) sees it before the group is synced.
  EXPECT_EQ(SeenByAnotherConnection(), 1);
  EXPECT_EQ(Log().find("id=41"), std::string::npos) << Log();

  ASSERT_TRUE(group.Flush().ok());
  std::string log = Log();
  EXPECT_NE(log.find("id=41 to=<ops@example.com>"), std::string::npos) << log;
  EXPECT_NE(log.find("(250 2.0.0 queued as A1)"), std::string::npos) << log;

  Attempt second;
  Commit(42);
  ASSERT_TRUE(group.Report(Line(42, &second)).ok());
  EXPECT_EQ(Log().find("id=42"), std::string::npos);
  ASSERT_TRUE(group.End().ok());
  EXPECT_NE(Log().find("id=42"), std::string::npos) << Log();
  EXPECT_FALSE(group.open());
  EXPECT_EQ(Synchronous(), 2);
}

TEST_F(OutcomeGroupTest, ADrainCheckpointsSeldomAndTheJournalShrinksAfter) {
  constexpr off_t kMiB = 1024 * 1024;
  std::string const reply(16 * 1024, 'r');  // some 5 pages a commit
  OutcomeGroup group;
  ASSERT_TRUE(group.Begin(db_.get()).ok());
  for (int64_t id = 1; id <= 400; ++id) Commit(id, reply);
  // About 2,000 pages: past the 1,000 of a checkpoint outside a group.
  EXPECT_GT(JournalBytes(), 6 * kMiB);
  ASSERT_TRUE(group.End().ok());

  Commit(401);  // checkpoints: the journal is past 1,000 pages
  Commit(402);  // starts the journal over, cut back to its limit
  EXPECT_LE(JournalBytes(), 4 * kMiB);
  EXPECT_EQ(SeenByAnotherConnection(), 402);
}

}  // namespace
}  // namespace nivo::syslib::mailqueue
