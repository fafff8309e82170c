#include "queue/queue_schema.h"

#include <string>

#include "error_codes.h"

// The indexes of the items' columns of version 3: the due scan (critical
// first), repeat lookup, and the list's filters (newest first).
#define NIVO_ITEM_INDEXES                                              \
  "CREATE INDEX items_due ON notifications(status, severity_rank,"     \
  " next_attempt);"                                                    \
  "CREATE INDEX items_repeat ON notifications(repeat_key, queued_at);" \
  "CREATE INDEX items_status ON notifications(status, id);"            \
  "CREATE INDEX items_severity ON notifications(severity_rank, id);"   \
  "CREATE INDEX items_event ON notifications(event, id);"

// The indexes of version 4: the list's severity filter with a status or an
// event, newest first (list_query.h), the delivery health's latest run, and
// the copies of one message (the worker's turn), at any backlog.
#define NIVO_LIST_INDEXES                                                  \
  "CREATE INDEX items_status_rank ON notifications(status, severity_rank," \
  " id);"                                                                  \
  "CREATE INDEX items_event_rank ON notifications(event, severity_rank,"   \
  " id);"                                                                  \
  "CREATE INDEX health_latest ON delivery_health(failed_at,"               \
  " failing_since);"                                                       \
  "CREATE INDEX items_message ON notifications(message_id, id);"

// Version 6: deliveries to channel targets. Each target's health, updated
// per attempt (Targets/list, the metrics); the items of a critical or
// error notification whose rule names a fallback target, until it is sent
// or the fallback was taken; and the fallback taken, once per notification
// (its primary key), with the reason Queue/list shows on the fallback's own
// item. The due items of each target, and of mail apart from them, come
// from indexes of their own, so that neither backlog slows the other's
// scan. Written with IF NOT EXISTS: the step may meet a database that has
// them already (one set back to an earlier version by hand).
#define NIVO_TARGET_DELIVERY                                               \
  "CREATE TABLE IF NOT EXISTS target_health("                              \
  " target TEXT PRIMARY KEY,"                                              \
  " last_success INTEGER, failing_since INTEGER,"                          \
  " last_reply TEXT, last_attempt INTEGER NOT NULL);"                      \
  "CREATE TABLE IF NOT EXISTS fallbacks("                                  \
  " item_id INTEGER PRIMARY KEY, notification_id INTEGER NOT NULL,"        \
  " target TEXT NOT NULL, due_at INTEGER NOT NULL);"                       \
  "CREATE INDEX IF NOT EXISTS fallbacks_due ON fallbacks(due_at);"         \
  "CREATE INDEX IF NOT EXISTS fallbacks_of ON fallbacks(notification_id);" \
  "CREATE TABLE IF NOT EXISTS fallbacks_taken("                            \
  " notification_id INTEGER PRIMARY KEY, item_id INTEGER NOT NULL,"        \
  " reason TEXT NOT NULL);"                                                \
  "CREATE INDEX IF NOT EXISTS fallbacks_item ON fallbacks_taken(item_id);" \
  "CREATE INDEX IF NOT EXISTS target_items_due ON notifications(target,"   \
  " status, severity_rank, next_attempt) WHERE target IS NOT NULL;"        \
  "CREATE INDEX IF NOT EXISTS mail_items_due ON notifications(status,"     \
  " severity_rank, next_attempt) WHERE target IS NULL;"                    \
  "CREATE INDEX IF NOT EXISTS mail_items_next ON notifications(status,"    \
  " next_attempt) WHERE target IS NULL;"

// Rows written before version 3 (no notification_id) as the items they are.
#define NIVO_OLDER_ROWS_AS_ITEMS                                    \
  "UPDATE notifications SET notification_id = id, title = subject," \
  " rule = CASE WHEN recipients IS NULL THEN 'default' END,"        \
  " group_name = CASE WHEN recipients IS NULL THEN 'default' END,"  \
  " hold = CASE WHEN status = 'held' THEN 'limit' END"              \
  " WHERE notification_id IS NULL;"

// Batches handed in by a user who cannot open the queue (nivo-enqueue):
// the notifications' ids are taken when the batch is written (first_id,
// count), so the command prints the ids the queue will show; the worker
// routes the batch and removes it in the commit that writes its items.
#define NIVO_SUBMISSIONS_TABLE                          \
  "CREATE TABLE submissions("                           \
  " id INTEGER PRIMARY KEY AUTOINCREMENT,"              \
  " first_id INTEGER NOT NULL, count INTEGER NOT NULL," \
  " uid INTEGER NOT NULL, user TEXT NOT NULL,"          \
  " at INTEGER NOT NULL, batch BLOB NOT NULL);"

namespace nivo::syslib::mailqueue {

char const kOlderRowsAsItems[] = NIVO_OLDER_ROWS_AS_ITEMS;

char const kQueueSchema[] =
    "CREATE TABLE notifications("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " name TEXT NOT NULL,"
    " subject TEXT NOT NULL,"
    " body TEXT NOT NULL,"
    // Newline-separated addresses; NULL: the stored recipients.
    " recipients TEXT,"
    " reply_to TEXT,"
    " message_id TEXT NOT NULL,"
    " status TEXT NOT NULL,"
    " attempts INTEGER NOT NULL DEFAULT 0,"
    " queued_at INTEGER NOT NULL,"
    // Unix seconds; NULL while it waits for a change of the settings.
    " next_attempt INTEGER,"
    " last_reply TEXT NOT NULL DEFAULT '',"
    // The addresses of the first attempt that was answered per recipient
    // (else of the last one), for a row without recipients.
    " sent_to TEXT,"
    // 1 while claimed for a digest.
    " in_digest INTEGER NOT NULL DEFAULT 0,"
    // The addresses still owed it; NULL: every recipient.
    " waiting TEXT,"
    // The recipients that refused it for good (JoinRefusals).
    " refused TEXT NOT NULL DEFAULT '',"
    // The rate limit that held it (mails per window, seconds), which its
    // digest quotes; NULL until it is held.
    " held_limit INTEGER, held_window INTEGER,"
    // The notification an item belongs to: the id of its first item.
    " notification_id INTEGER,"
    " event TEXT NOT NULL DEFAULT 'Custom',"
    " severity TEXT NOT NULL DEFAULT 'notice',"
    // 0 critical ... 4 info: the due scan's order, the severity filter.
    " severity_rank INTEGER NOT NULL DEFAULT 3,"
    " title TEXT,"
    // A JSON object of the notification's fields.
    " fields TEXT NOT NULL DEFAULT '{}',"
    // The rule and the group or target of this destination; NULL outside
    // the rules (explicit recipients, the welcome mail).
    " rule TEXT, group_name TEXT, target TEXT,"
    " repeat_key TEXT,"
    // The suppressed repeats of it (status "suppressed" items).
    " repeats INTEGER NOT NULL DEFAULT 0,"
    // What holds a "held" item (status.h).
    " hold TEXT,"
    // The rule's digest period and rate limit (0: off; for rule_limit the
    // global limit applies).
    " digest_every INTEGER NOT NULL DEFAULT 0,"
    " rule_limit INTEGER NOT NULL DEFAULT 0,"
    " limit_window INTEGER NOT NULL DEFAULT 0,"
    // A message handed to nivo-sendmail, as it came (a blob: any bytes);
    // NULL for a notification built from subject and body.
    " original BLOB,"
    // "notification", or "test": a test mail of the mail settings, sent at
    // once and recorded with its outcome (test_mail_record.h).
    " kind TEXT NOT NULL DEFAULT 'notification',"
    // Who queued it with a command (the caller's uid and user name, from
    // the kernel); NULL for what the service queued itself.
    " submitted_uid INTEGER, submitted_by TEXT);"
    "CREATE INDEX notifications_due ON notifications(status, "
    "next_attempt);" NIVO_ITEM_INDEXES
    "CREATE TABLE attempts("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " notification_id INTEGER NOT NULL,"
    " time INTEGER NOT NULL,"
    " stage TEXT NOT NULL,"
    " reply TEXT NOT NULL,"
    " outcome TEXT NOT NULL);"
    "CREATE INDEX attempts_of ON attempts(notification_id);"
    // One row per mail the server took (single or digest): the rate limit,
    // counted per rule (the default rule's outside the rules).
    "CREATE TABLE mails(time INTEGER NOT NULL,"
    " rule TEXT NOT NULL DEFAULT 'default');"
    "CREATE INDEX mails_time ON mails(time);"
    "CREATE INDEX mails_rule ON mails(rule, time);"
    // One row per destination while it fails (delivery_health.h), for the
    // failure banner.
    "CREATE TABLE delivery_health("
    " destination TEXT PRIMARY KEY,"
    " failing_since INTEGER NOT NULL,"
    " failed_at INTEGER NOT NULL,"
    " last_failure TEXT NOT NULL);" NIVO_LIST_INDEXES
    // One row: the last time a damaged database was set aside.
    "CREATE TABLE repairs("
    " id INTEGER PRIMARY KEY CHECK (id = 1),"
    " at INTEGER NOT NULL, set_aside TEXT NOT NULL,"
    " recovered INTEGER NOT NULL);" NIVO_SUBMISSIONS_TABLE
    NIVO_TARGET_DELIVERY;

namespace {

// 6: each item says whether it is a notification or a test mail; every row
// of before is a notification.
constexpr char const* KindStep() {
  return "ALTER TABLE notifications ADD COLUMN kind TEXT NOT NULL"
         " DEFAULT 'notification';";
}

// 7: who queued a notification, and the batches any local user hands in
// through nivo-enqueue, which the worker routes.
constexpr char const* SubmitterStep() {
  return "ALTER TABLE notifications ADD COLUMN submitted_uid INTEGER;"
         "ALTER TABLE notifications ADD COLUMN submitted_by "
         "TEXT;" NIVO_SUBMISSIONS_TABLE;
}

// kSteps[n] takes a database of version n + 1 to version n + 2.
constexpr char const* kSteps[] = {
    "ALTER TABLE notifications ADD COLUMN waiting TEXT;"
    "ALTER TABLE notifications ADD COLUMN refused TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE notifications ADD COLUMN held_limit INTEGER;"
    "ALTER TABLE notifications ADD COLUMN held_window INTEGER;"
    "CREATE TABLE repairs("
    " id INTEGER PRIMARY KEY CHECK (id = 1),"
    " at INTEGER NOT NULL, set_aside TEXT NOT NULL,"
    " recovered INTEGER NOT NULL);"
    // The banner's state is kept per destination now; a run of failures
    // the old table recorded stays, under no destination ("").
    "CREATE TABLE delivery_health("
    " destination TEXT PRIMARY KEY,"
    " failing_since INTEGER NOT NULL,"
    " failed_at INTEGER NOT NULL,"
    " last_failure TEXT NOT NULL);"
    "INSERT INTO delivery_health(destination, failing_since, failed_at,"
    " last_failure) SELECT '', failed_since, failed_since,"
    " coalesce(last_failure, '') FROM delivery_state"
    " WHERE id = 1 AND failed_since IS NOT NULL;"
    "DROP TABLE delivery_state;",
    // Items per (notification, destination). A row of before is one item
    // of a notification of its own, a Custom notice; without recipients it
    // went to the stored ones: the default rule's group.
    "ALTER TABLE notifications ADD COLUMN notification_id INTEGER;"
    "ALTER TABLE notifications ADD COLUMN event TEXT NOT NULL"
    " DEFAULT 'Custom';"
    "ALTER TABLE notifications ADD COLUMN severity TEXT NOT NULL"
    " DEFAULT 'notice';"
    "ALTER TABLE notifications ADD COLUMN severity_rank INTEGER NOT NULL"
    " DEFAULT 3;"
    "ALTER TABLE notifications ADD COLUMN title TEXT;"
    "ALTER TABLE notifications ADD COLUMN fields TEXT NOT NULL DEFAULT '{}';"
    "ALTER TABLE notifications ADD COLUMN rule TEXT;"
    "ALTER TABLE notifications ADD COLUMN group_name TEXT;"
    "ALTER TABLE notifications ADD COLUMN target TEXT;"
    "ALTER TABLE notifications ADD COLUMN repeat_key TEXT;"
    "ALTER TABLE notifications ADD COLUMN repeats INTEGER NOT NULL"
    " DEFAULT 0;"
    "ALTER TABLE notifications ADD COLUMN hold TEXT;"
    "ALTER TABLE notifications ADD COLUMN digest_every INTEGER NOT NULL"
    " DEFAULT 0;"
    "ALTER TABLE notifications ADD COLUMN rule_limit INTEGER NOT NULL"
    " DEFAULT 0;"
    "ALTER TABLE notifications ADD COLUMN limit_window INTEGER NOT NULL"
    " DEFAULT 0;" NIVO_OLDER_ROWS_AS_ITEMS
    "ALTER TABLE mails ADD COLUMN rule TEXT NOT NULL DEFAULT 'default';"
    "CREATE INDEX mails_rule ON mails(rule, time);" NIVO_ITEM_INDEXES,
    // 4: local mail keeps its message.
    "ALTER TABLE notifications ADD COLUMN original BLOB;",
    // 5: the list's and the health's indexes.
    NIVO_LIST_INDEXES,
    KindStep(),
    SubmitterStep(),
    // 8: deliveries to targets, their health and fallbacks.
    NIVO_TARGET_DELIVERY,
};
static_assert(sizeof kSteps / sizeof kSteps[0] == kQueueSchemaVersion - 1,
              "one step per version after the first");

Result<bool> HasTables(Database* db) {
  Result<Statement> select =
      db->Prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table'");
  if (!select.ok()) return select.status();
  if (!select.value().Step()) return select.value().status();
  return select.value().Int(0) > 0;
}

Status SetVersion(Database* db, int version) {
  std::string const sql = "PRAGMA user_version = " + std::to_string(version);
  return db->Exec(sql.c_str());
}

}  // namespace

Result<int> SchemaVersion(Database* db) {
  Result<Statement> select = db->Prepare("PRAGMA user_version");
  if (!select.ok()) return select.status();
  if (!select.value().Step()) return select.value().status();
  return static_cast<int>(select.value().Int(0));
}

Status MigrateQueue(Database* db) {
  // Most opens find it current; they take no write lock.
  Result<int> current = SchemaVersion(db);
  if (!current.ok()) return current.status();
  if (current.value() == kQueueSchemaVersion) return Status();
  for (;;) {
    Transaction transaction(db);
    if (Status begun = transaction.Begin(); !begun.ok()) return begun;
    // Read again inside the transaction: another process may have moved
    // it on meanwhile.
    Result<int> version = SchemaVersion(db);
    if (!version.ok()) return version.status();
    int from = version.value();
    if (from == kQueueSchemaVersion) return Status();
    if (from == 0) {
      Result<bool> tables = HasTables(db);
      if (!tables.ok()) return tables.status();
      if (!tables.value()) {
        Status created = db->Exec(kQueueSchema);
        if (!created.ok()) return created;
        if (Status set = SetVersion(db, kQueueSchemaVersion); !set.ok())
          return set;
        return transaction.Commit();
      }
      from = 1;  // written before the version was recorded
    }
    if (from > kQueueSchemaVersion)
      return NIVO_FAILURE(kErrQueue, "notification queue: " + db->path() +
                                         " became newer while it was opened");
    if (from < kQueueSchemaVersion) {
      Status stepped = db->Exec(kSteps[from - 1]);
      if (!stepped.ok()) return stepped;
      ++from;
    }
    if (Status set = SetVersion(db, from); !set.ok()) return set;
    if (Status committed = transaction.Commit(); !committed.ok())
      return committed;
  }
}

}  // namespace nivo::syslib::mailqueue
