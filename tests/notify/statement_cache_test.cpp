// A queue connection keeps the statements it prepared: taken again they
// start clean, two of one text can be in use at once, one given up holds
// no read open, and a script of several statements still runs whole.
#include <memory>

#include "queue/queue_db.h"
#include "temp_root.h"

namespace nivo::syslib::mailqueue {
namespace {

class StatementCacheTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    db_ = Opened();
  }
  static std::unique_ptr<Database> Opened() {
    auto db = Database::Open();
    EXPECT_TRUE(db.ok()) << db.status().message();
    return db.ok() ? std::move(db.value()) : nullptr;
  }
  std::unique_ptr<Database> db_;
};

TEST_F(StatementCacheTest, TakenAgainItHasNoBindingsAndTwoCanRunAtOnce) {
  {
    auto first = db_->Prepare("SELECT ?1");
    ASSERT_TRUE(first.ok());
    first.value().Bind(1, int64_t{7});
    ASSERT_TRUE(first.value().Step());
    // The same text while the first is in use: a statement of its own.
    auto second = db_->Prepare("SELECT ?1");
    ASSERT_TRUE(second.ok());
    second.value().Bind(1, int64_t{8});
    ASSERT_TRUE(second.value().Step());
    EXPECT_EQ(first.value().Int(0), 7);
    EXPECT_EQ(second.value().Int(0), 8);
  }
  auto again = db_->Prepare("SELECT ?1");
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(again.value().Step());
  EXPECT_TRUE(again.value().IsNull(0));  // no binding left from before
}

TEST_F(StatementCacheTest, OneGivenUpMidReadHoldsNoReadOpen) {
  ASSERT_TRUE(db_->Exec("INSERT INTO mails(time, rule) VALUES(1, ''),"
                        " (2, '')")
                  .ok());
  {
    auto rows = db_->Prepare("SELECT time FROM mails");
    ASSERT_TRUE(rows.ok());
    ASSERT_TRUE(rows.value().Step());  // one row of two read, then given up
  }
  std::unique_ptr<Database> other = Opened();
  ASSERT_TRUE(other->Exec("INSERT INTO mails(time, rule) VALUES(3, '')").ok());
  // A read still open on the first connection would keep the checkpoint
  // from taking the whole journal (busy = 1).
  auto checkpoint = other->Prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_TRUE(checkpoint.ok() && checkpoint.value().Step());
  EXPECT_EQ(checkpoint.value().Int(0), 0);
}

TEST_F(StatementCacheTest, AScriptOfSeveralStatementsRunsWhole) {
  for (int round = 0; round < 2; ++round) {  // the second from what is kept
    ASSERT_TRUE(db_->Exec("DELETE FROM mails; INSERT INTO mails(time, rule)"
                          " VALUES(5, 'a'); INSERT INTO mails(time, rule)"
                          " VALUES(6, 'b');")
                    .ok());
    auto count = db_->Prepare("SELECT count(*), sum(time) FROM mails");
    ASSERT_TRUE(count.ok() && count.value().Step());
    EXPECT_EQ(count.value().Int(0), 2);
    EXPECT_EQ(count.value().Int(1), 11);
  }
}

}  // namespace
}  // namespace nivo::syslib::mailqueue
