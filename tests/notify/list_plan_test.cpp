// The queue's list and the delivery health are read from indexes at any
// history size: SQLite's plan for each filter of the list searches an index
// in id order (no scan of the history, no sort of it), also on a database
// migrated from the version before; and the ids merged over the severity
// ranks come newest first, at most the limit.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "queue/delivery_health.h"
#include "queue/list_query.h"
#include "queue/queue_db.h"
#include "queue/queue_schema.h"
#include "temp_root.h"

namespace nivo::syslib {
namespace {

namespace mq = mailqueue;

// SQLite's plan for `sql`, its steps joined by " | ".
std::string PlanOf(mq::Database& db, std::string const& sql) {
  Result<mq::Statement> plan =
      db.Prepare(("EXPLAIN QUERY PLAN " + sql).c_str());
  if (!plan.ok()) return "<" + plan.status().message() + ">";
  std::string out;
  while (plan.value().Step())
    out += (out.empty() ? "" : " | ") + plan.value().Text(3);
  return out;
}

class ListPlanTest : public testing::TempRootTest {
 protected:
  std::unique_ptr<mq::Database> Open() {
    Result<std::unique_ptr<mq::Database>> db = mq::Database::Open();
    EXPECT_TRUE(db.ok()) << db.status().message();
    return db.ok() ? std::move(db.value()) : nullptr;
  }

  // Every list query and the health read use an index, never a sort.
  static void ExpectIndexedPlans(mq::Database& db) {
    struct Case {
      char const* name;
      mq::ListCondition condition;
    } const cases[] = {
        {"status", {"sent", "", -1}},
        {"event", {"", "DiskFailed", -1}},
        {"rank", {"", "", 2}},
        {"status and rank", {"retrying", "", 0}},
        {"event and rank", {"", "DiskFailed", 1}},
        {"status and event", {"sent", "DiskFailed", -1}},
        {"all three", {"sent", "DiskFailed", 3}},
    };
    for (Case const& c : cases) {
      std::string const plan = PlanOf(db, mq::ListIdsSql(c.condition));
      EXPECT_NE(plan.find(" INDEX items_"), std::string::npos)
          << c.name << ": " << plan;
      EXPECT_EQ(plan.find("SCAN"), std::string::npos) << c.name << ": " << plan;
      EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos)
          << c.name << ": " << plan;
    }
    // Unfiltered: the table itself is the index of ids, read backwards up
    // to the limit.
    std::string const all = PlanOf(db, mq::ListIdsSql({}));
    EXPECT_EQ(all, "SCAN notifications") << all;
    std::string const health = PlanOf(db, mq::kLatestHealthSql);
    EXPECT_NE(health.find("health_latest"), std::string::npos) << health;
    EXPECT_EQ(health.find("TEMP B-TREE"), std::string::npos) << health;
  }
};

TEST_F(ListPlanTest, EveryFilterOfTheListSearchesAnIndex) {
  std::unique_ptr<mq::Database> db = Open();
  ASSERT_NE(db, nullptr);
  ExpectIndexedPlans(*db);
}

TEST_F(ListPlanTest, ADatabaseOfTheVersionBeforeTheIndexesGetsThem) {
  {
    std::unique_ptr<mq::Database> db = Open();
    ASSERT_NE(db, nullptr);
    // Version 4: without the indexes of 5, the item kind of 6 and what 7
    // added (what 8 adds is made again, if not there, by its step).
    ASSERT_TRUE(db->Exec("DROP INDEX items_status_rank;"
                         "DROP INDEX items_event_rank;"
                         "DROP INDEX health_latest;"
                         "DROP INDEX items_message;"
                         "ALTER TABLE notifications DROP COLUMN kind;"
                         "ALTER TABLE notifications DROP COLUMN submitted_uid;"
                         "ALTER TABLE notifications DROP COLUMN submitted_by;"
                         "DROP TABLE submissions;"
                         "PRAGMA user_version = 4;")
                    .ok());
  }
  std::unique_ptr<mq::Database> db = Open();
  ASSERT_NE(db, nullptr);
  ExpectIndexedPlans(*db);
}

TEST_F(ListPlanTest, RanksMergeNewestFirstUpToTheLimit) {
  std::unique_ptr<mq::Database> db = Open();
  ASSERT_NE(db, nullptr);
  // ids 1..8 with ranks 4 3 2 1 0 2 4 0, all "sent" but id 6.
  ASSERT_TRUE(
      db->Exec(
            "INSERT INTO notifications(name, subject, body, message_id,"
            " status, queued_at, severity_rank) VALUES"
            " ('n','s','b','<1>','sent',1,4), ('n','s','b','<2>','sent',1,3),"
            " ('n','s','b','<3>','sent',1,2), ('n','s','b','<4>','sent',1,1),"
            " ('n','s','b','<5>','sent',1,0),"
            " ('n','s','b','<6>','failed',1,2),"
            " ('n','s','b','<7>','sent',1,4), ('n','s','b','<8>','sent',1,0)")
          .ok());
  struct Case {
    char const* name;
    std::string status;
    int64_t max_rank;
    int limit;
    std::vector<int64_t> ids;
  } const cases[] = {
      {"every rank", "", -1, 3, {8, 7, 6}},
      {"warning and worse", "", 2, 4, {8, 6, 5, 4}},
      {"warning and worse, all", "", 2, 10, {8, 6, 5, 4, 3}},
      {"critical", "", 0, 10, {8, 5}},
      {"sent, error and worse", "sent", 1, 10, {8, 5, 4}},
      {"failed", "failed", -1, 10, {6}},
  };
  for (Case const& c : cases) {
    Result<std::vector<int64_t>> ids =
        mq::NewestIds(*db, c.status, "", c.max_rank, c.limit);
    ASSERT_TRUE(ids.ok()) << c.name;
    EXPECT_EQ(ids.value(), c.ids) << c.name;
  }
}

}  // namespace
}  // namespace nivo::syslib
