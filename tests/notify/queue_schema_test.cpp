// The queue database's schema version on a temporary root: a database of
// today's first layout (no version recorded) migrates and keeps its rows, a
// newer one is refused and left byte for byte as it was, and a damaged one
// is repaired once however many processes find it at the same time.
#include "queue/queue_schema.h"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "error_codes.h"
#include "queue/queue_db.h"
#include "queue/queue_store.h"
#include "temp_root.h"

namespace nivo::syslib {
namespace {

namespace mq = mailqueue;

// The layout written before the version was recorded (version 1).
constexpr char kFirstLayout[] =
    "CREATE TABLE notifications("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,"
    " subject TEXT NOT NULL, body TEXT NOT NULL, recipients TEXT,"
    " reply_to TEXT, message_id TEXT NOT NULL, status TEXT NOT NULL,"
    " attempts INTEGER NOT NULL DEFAULT 0, queued_at INTEGER NOT NULL,"
    " next_attempt INTEGER, last_reply TEXT NOT NULL DEFAULT '',"
    " sent_to TEXT, in_digest INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX notifications_due ON notifications(status, next_attempt);"
    "CREATE TABLE attempts(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " notification_id INTEGER NOT NULL, time INTEGER NOT NULL,"
    " stage TEXT NOT NULL, reply TEXT NOT NULL, outcome TEXT NOT NULL);"
    "CREATE INDEX attempts_of ON attempts(notification_id);"
    "CREATE TABLE mails(time INTEGER NOT NULL);"
    "CREATE INDEX mails_time ON mails(time);"
    "CREATE TABLE delivery_state(id INTEGER PRIMARY KEY CHECK (id = 1),"
    " failed_since INTEGER, last_failure TEXT, last_success INTEGER);"
    "INSERT INTO notifications(name, subject, body, recipients, message_id,"
    " status, attempts, queued_at, next_attempt, last_reply, sent_to)"
    " VALUES('DiskFailed', 'Disk 2 failed', 'Replace it.',"
    " 'ops@example.com\nbackup@example.com', '<1@nas>', 'retrying', 2, 100,"
    " 4000000000, 'connect failed: refused', 'ops@example.com\n"
    "backup@example.com'),"
    " ('FanFailed', 'Fan 1 failed', 'x', NULL, '<2@nas>', 'sent', 1, 200,"
    " NULL, 'sent', 'ops@example.com');"
    "INSERT INTO attempts(notification_id, time, stage, reply, outcome)"
    " VALUES(2, 201, '', 'sent', 'sent');"
    "INSERT INTO mails(time) VALUES(201);"
    "INSERT INTO delivery_state(id, failed_since, last_failure)"
    " VALUES(1, 150, 'connect failed: refused');";

// Version 2, with one row to explicit recipients, one to the stored ones
// that the rate limit held, and one sent mail counted for the limit.
constexpr char kSecondLayout[] =
    "CREATE TABLE notifications("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,"
    " subject TEXT NOT NULL, body TEXT NOT NULL, recipients TEXT,"
    " reply_to TEXT, message_id TEXT NOT NULL, status TEXT NOT NULL,"
    " attempts INTEGER NOT NULL DEFAULT 0, queued_at INTEGER NOT NULL,"
    " next_attempt INTEGER, last_reply TEXT NOT NULL DEFAULT '',"
    " sent_to TEXT, in_digest INTEGER NOT NULL DEFAULT 0, waiting TEXT,"
    " refused TEXT NOT NULL DEFAULT '', held_limit INTEGER,"
    " held_window INTEGER);"
    "CREATE INDEX notifications_due ON notifications(status, next_attempt);"
    "CREATE TABLE attempts(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " notification_id INTEGER NOT NULL, time INTEGER NOT NULL,"
    " stage TEXT NOT NULL, reply TEXT NOT NULL, outcome TEXT NOT NULL);"
    "CREATE INDEX attempts_of ON attempts(notification_id);"
    "CREATE TABLE mails(time INTEGER NOT NULL);"
    "CREATE INDEX mails_time ON mails(time);"
    "CREATE TABLE delivery_health(destination TEXT PRIMARY KEY,"
    " failing_since INTEGER NOT NULL, failed_at INTEGER NOT NULL,"
    " last_failure TEXT NOT NULL);"
    "CREATE TABLE repairs(id INTEGER PRIMARY KEY CHECK (id = 1),"
    " at INTEGER NOT NULL, set_aside TEXT NOT NULL,"
    " recovered INTEGER NOT NULL);"
    "INSERT INTO notifications(name, subject, body, recipients, message_id,"
    " status, queued_at, next_attempt) VALUES('DiskFailed', 'Disk 2 failed',"
    " 'x', 'ops@example.com', '<1@nas>', 'queued', 100, 100),"
    " ('Backup', 'Backup done', 'y', NULL, '<2@nas>', 'held', 200, NULL);"
    "INSERT INTO mails(time) VALUES(150);"
    "PRAGMA user_version = 2;";

// The helpers open the file with plain SQLite instead of the queue's own Database, so preparing or
// inspecting it neither migrates nor repairs it. The queue's functions called in the tests do
// that, and the order matters: Create first, then a queue call, then a look at the result.
class QueueSchemaTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    WriteAll(HostPath("etc/nivoinfo.conf"),
             "smtp_mail_enabled=\"no\"\nsendnewusermail=\"no\"\n");
  }
  std::string DbPath() const { return HostPath("var/lib/nivo/mailqueue.db"); }
  // Writes a database file with `sql`, in rollback-journal mode.
  void Create(std::string const& sql) {
    // SQLite creates a missing file but not its folders, and no queue call has run yet that could
    // have made them.
    std::filesystem::create_directories(HostPath("var/lib/nivo"));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(DbPath().c_str(), &db), SQLITE_OK);
    // Runs all the statements in the text one after another. A layout that sets no user_version
    // leaves it at SQLite's default of 0, which is how the first layout is recognised.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  // "<table>: column, column, ..." for every table of the file at `path`.
  static std::vector<std::string> Layout(std::string const& path) {
    // Tables and columns are sorted by name, because a column added by a migration may stand
    // elsewhere than in a new table. The mails table of the first layout gives "mails: time
    // INTEGER 1 -,": name, type, not-null flag and default. Indexes and constraints such as CHECK
    // are not part of it. The sqlite_sequence table is left out since SQLite makes it itself for
    // AUTOINCREMENT.
    sqlite3* db = nullptr;
    std::vector<std::string> out;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return out;
    sqlite3_stmt* tables = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT name FROM sqlite_master WHERE type = 'table'"
                       " AND name != 'sqlite_sequence' ORDER BY name",
                       -1, &tables, nullptr);
    while (sqlite3_step(tables) == SQLITE_ROW) {
      std::string const table =
          reinterpret_cast<char const*>(sqlite3_column_text(tables, 0));
      std::string line = table + ":";
      sqlite3_stmt* info = nullptr;
      // The column notnull is quoted because NOTNULL is a keyword in SQLite.
      std::string const sql =
          "SELECT name, type, \"notnull\", dflt_value FROM "
          "pragma_table_info('" +
          table + "') ORDER BY name";
      sqlite3_prepare_v2(db, sql.c_str(), -1, &info, nullptr);
      while (sqlite3_step(info) == SQLITE_ROW) {
        for (int i = 0; i < 4; ++i) {
          // A column without a default has NULL here, which SQLite hands over as a null pointer; a
          // std::string must not be built from that, so it is shown as "-".
          auto const* text = sqlite3_column_text(info, i);
          line += std::string(" ") +
                  (text ? reinterpret_cast<char const*>(text) : "-");
        }
        line += ",";
      }
      sqlite3_finalize(info);
      out.push_back(line);
    }
    // Statements have to be finalized before the close, which SQLite otherwise refuses with
    // SQLITE_BUSY.
    sqlite3_finalize(tables);
    sqlite3_close(db);
    return out;
  }
  // The first column of the first row, or -1 if the file does not open, the statement does not
  // compile or no row comes. The counts expected by the tests are 0 or more, so a failure is not
  // mistaken for a result.
  static int64_t Scalar(std::string const& path, char const* sql) {
    sqlite3* db = nullptr;
    int64_t value = -1;
    if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK &&
          sqlite3_step(s) == SQLITE_ROW)
        value = sqlite3_column_int64(s, 0);
      sqlite3_finalize(s);
    }
    // SQLite normally hands out a connection even when opening fails, so it is closed in both
    // cases.
    sqlite3_close(db);
    return value;
  }
};

TEST_F(QueueSchemaTest, TheFirstLayoutMigratesAndKeepsItsRows) {
  Create(kFirstLayout);
  // The first call of the queue on this file, and so the one that migrates it.
  auto items = mq::ListQueue(10);
  ASSERT_TRUE(items.ok()) << items.status().message();
  ASSERT_EQ(items.value().size(), 2u);
  // The newest item is listed first: the fan's row was inserted second.
  mq::QueueItem const& fan = items.value()[0];
  mq::QueueItem const& disk = items.value()[1];
  EXPECT_EQ(disk.subject, "Disk 2 failed");
  EXPECT_EQ(disk.status, "retrying");
  EXPECT_EQ(disk.attempts, 2);
  EXPECT_EQ(disk.last_reply, "connect failed: refused");
  EXPECT_EQ(disk.to, (std::vector<std::string>{"ops@example.com",
                                               "backup@example.com"}));
  // Nobody has answered on their own yet: every recipient is owed it.
  EXPECT_EQ(disk.waiting, disk.to);
  EXPECT_TRUE(disk.refused.empty());
  // The row's recipients are NULL, which means the stored ones; the address expected next comes
  // from its sent_to column. As it was sent already, nobody is waiting for it.
  EXPECT_TRUE(fan.stored_recipients);
  EXPECT_EQ(fan.to, std::vector<std::string>{"ops@example.com"});
  EXPECT_TRUE(fan.waiting.empty());
  auto health = mq::ReadDeliveryHealth();
  ASSERT_TRUE(health.ok());
  // The old layout kept this time in delivery_state as failed_since; it must survive the move to
  // the new table.
  EXPECT_EQ(health.value().failing_since, 150);

  EXPECT_EQ(Scalar(DbPath(), "PRAGMA user_version"), mq::kQueueSchemaVersion);
  EXPECT_EQ(Scalar(DbPath(), "SELECT count(*) FROM attempts"), 1);
  EXPECT_EQ(Scalar(DbPath(), "SELECT count(*) FROM mails"), 1);
  // The migrated file has the tables and columns a new one has.
  std::string const fresh = HostPath("fresh.db");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(fresh.c_str(), &db), SQLITE_OK);
  // Builds the comparison file straight from the schema text, without a migration, so a column
  // that only one of the two ways creates shows up as a difference.
  ASSERT_EQ(sqlite3_exec(db, mq::kQueueSchema, nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  EXPECT_EQ(Layout(DbPath()), Layout(fresh));
  // A new row goes after the old ones.
  auto id = mq::Enqueue({"Test", "after", "", std::nullopt, std::nullopt});
  ASSERT_TRUE(id.ok()) << id.status().message();
  // The old rows have the ids 1 and 2. The migration has to carry the numbering on, or an id could
  // be given twice.
  EXPECT_EQ(id.value(), 3);
}

TEST_F(QueueSchemaTest, AVersionTwoQueueMigratesToItemsAndKeepsItsRows) {
  Create(kSecondLayout);
  auto items = mq::ListQueue(10);
  ASSERT_TRUE(items.ok()) << items.status().message();
  ASSERT_EQ(items.value().size(), 2u);
  // Newest first again: the row without recipients of its own was inserted second.
  mq::QueueItem const& stored = items.value()[0];
  mq::QueueItem const& explicit_to = items.value()[1];
  // Version 2 has no columns for these, so the migration must fill them in. Each old row becomes
  // one item under its old id, which keeps ids that callers already hold valid.
  for (mq::QueueItem const& item : items.value()) {
    SCOPED_TRACE(item.subject);
    EXPECT_EQ(item.notification_id, item.id);
    EXPECT_EQ(item.event, "Custom");
    EXPECT_EQ(item.severity, "notice");
    EXPECT_EQ(item.repeats, 0);
    EXPECT_EQ(item.kind, "notification");
  }
  EXPECT_EQ(explicit_to.status, "queued");
  EXPECT_EQ(explicit_to.to, std::vector<std::string>{"ops@example.com"});
  // A row with explicit recipients was not routed by a rule, so it gets neither a rule nor a
  // group.
  EXPECT_FALSE(explicit_to.rule.has_value());
  EXPECT_FALSE(explicit_to.group.has_value());
  EXPECT_EQ(stored.status, "held");
  // Version 2 recorded only the status "held"; the migration adds the reason and assigns the row
  // to the default rule and group, since it went to the stored recipients.
  EXPECT_EQ(stored.hold, "limit");
  EXPECT_EQ(stored.rule, "default");
  EXPECT_EQ(stored.group, "default");
  // The sent mail counts for the default rule's limit, as it did for the
  // only limit there was.
  EXPECT_EQ(Scalar(DbPath(),
                   "SELECT count(*) FROM mails WHERE rule ="
                   " 'default' AND time = 150"),
            1);
  // Counts the indexes whose names start with "items" and go on for at least one character, as "_"
  // stands for any single character in LIKE. The number has to be changed along with the schema
  // whenever such an index is added or removed.
  EXPECT_EQ(Scalar(DbPath(),
                   "SELECT count(*) FROM sqlite_master WHERE"
                   " type = 'index' AND name LIKE 'items_%'"),
            8);
  EXPECT_EQ(Scalar(DbPath(), "PRAGMA user_version"), mq::kQueueSchemaVersion);
  // Filters work on the migrated rows.
  auto held = mq::ListQueue(10, mq::QueueFilter{"held", "notice", "Custom"});
  ASSERT_TRUE(held.ok());
  ASSERT_EQ(held.value().size(), 1u);
  EXPECT_EQ(held.value()[0].id, stored.id);
}

TEST_F(QueueSchemaTest, ANewDatabaseStartsAtTheCurrentVersion) {
  ASSERT_TRUE(
      mq::Enqueue({"Test", "first", "", std::nullopt, std::nullopt}).ok());
  EXPECT_EQ(Scalar(DbPath(), "PRAGMA user_version"), mq::kQueueSchemaVersion);
  // Creating a database where there was none must not be recorded as a repair.
  EXPECT_EQ(Scalar(DbPath(), "SELECT count(*) FROM repairs"), 0);
}

TEST_F(QueueSchemaTest, ANewerDatabaseIsRefusedAndLeftAsItIs) {
  int const newer = mq::kQueueSchemaVersion + 1;
  // The version is set last, and the extra table stands for something this code knows nothing
  // about. Create closes the file in rollback-journal mode, so no side files exist before the
  // queue opens it.
  Create(std::string(kFirstLayout) +
         "CREATE TABLE later(x); PRAGMA user_version = " +
         std::to_string(newer) + ";");
  // Read before the first queue call, as the state that the refusals must preserve.
  std::string const before = ReadAll(DbPath());
  auto id = mq::Enqueue({"Test", "refused", "", std::nullopt, std::nullopt});
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.status().code(), kErrQueue);
  std::string const& message = id.status().message();
  EXPECT_NE(message.find(DbPath()), std::string::npos) << message;
  // The message has to name both versions, the file's and the one this code supports, and stay on
  // a single line.
  EXPECT_NE(message.find("version " + std::to_string(newer)), std::string::npos)
      << message;
  EXPECT_NE(message.find("version " + std::to_string(mq::kQueueSchemaVersion)),
            std::string::npos)
      << message;
  EXPECT_EQ(message.find('\n'), std::string::npos);
  // Listing and retrying have to refuse the file too, not just queuing.
  EXPECT_FALSE(mq::ListQueue(10).ok());
  EXPECT_FALSE(mq::RetryQueued(std::nullopt).ok());
  // Merely switching the file to write-ahead logging would rewrite its header, and could leave the
  // side files checked next. The version therefore has to be checked before anything is set on the
  // database.
  EXPECT_EQ(ReadAll(DbPath()), before);
  for (char const* side : {"-wal", "-shm", "-journal"})
    EXPECT_EQ(ReadAll(DbPath() + side), "<absent>") << side;
}

TEST_F(QueueSchemaTest, ProcessesFindingItDamagedTogetherRepairItOnce) {
  // Not a database at all: nothing to recover, a fresh file for everyone.
  Create(kFirstLayout);
  // These bytes carry no SQLite header, so the file cannot be opened as a database and no rows can
  // be recovered from it.
  WriteAll(DbPath(), std::string(8192, 'x'));
  constexpr int kChildren = 6;
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    // The parent has made no queue call so far, so no open SQLite connection is carried into a
    // child, which SQLite forbids using there.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto id = mq::Enqueue({"Test", "child", "", std::nullopt, std::nullopt});
      // Leaves at once, so that the child neither runs the rest of the test nor the fixture's
      // teardown while its siblings still work. The exit status carries the result to the parent.
      _exit(id.ok() ? 0 : 1);
    }
    children.push_back(pid);
  }
  // All the children have to be done before the folder is looked at, or a repair might still be
  // under way.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // One row from each child must be in the final file. If a second process repaired again, it
  // would set aside the fresh file along with rows already queued in it.
  EXPECT_EQ(mq::CountQueue().value(), kChildren);
  std::vector<std::string> aside;
  for (auto const& entry :
       std::filesystem::directory_iterator(HostPath("var/lib/nivo"))) {
    std::string const name = entry.path().filename().string();
    // True only for names that begin with this prefix, as the search is confined to position 0.
    if (name.rfind("mailqueue.db.broken-", 0) == 0) aside.push_back(name);
  }
  ASSERT_EQ(aside.size(), 1u);
  // The file set aside must be the damaged one with its bytes unchanged, not a fresh database
  // moved away by a later repair.
  EXPECT_EQ(ReadAll(HostPath("var/lib/nivo/" + aside[0])),
            std::string(8192, 'x'));
  auto record = mq::ReadRepairRecord();
  ASSERT_TRUE(record.ok() && record.value().has_value());
  // The record holds the bare file name, without its folder.
  EXPECT_EQ(record.value()->set_aside, aside[0]);
  EXPECT_EQ(record.value()->recovered, 0);
  EXPECT_EQ(ModeOf(DbPath()), 0600);
}

}  // namespace
}  // namespace nivo::syslib
