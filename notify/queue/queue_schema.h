// The queue database's tables and how an older database becomes current.
//
// The version is SQLite's user_version. A database written before it was
// recorded has version 0 and the tables of version 1; a file without any
// table is new. Each step to the next version runs in one transaction of
// its own, so a crash leaves the database at one version or the next.
//
// Versions:
//   1  notifications, attempts, mails, delivery_state
//   2  notifications.waiting and notifications.refused (who is still owed a
//      notification, who refused it for good); repairs (the last repair of
//      a damaged database); delivery_health (the failure banner, per
//      destination) in place of delivery_state; notifications.held_limit
//      and held_window (the rate limit that held a notification)
//   3  one item per (notification, destination): notification_id, event,
//      severity (and its rank), title, fields, rule, group_name, target,
//      repeat_key, repeats, hold, and the rule's digest_every, rule_limit
//      and limit_window; mails.rule (the rate limit per rule)
//   4  notifications.original (a message handed to nivo-sendmail, as it
//      came)
//   5  the list's and the health's indexes
//   6  notifications.kind ("notification", or "test" for a test mail)
//   7  notifications.submitted_uid and submitted_by (the user who queued
//      it with a command); submissions (batches handed in through
//      nivo-enqueue, waiting for the worker to route them)
//   8  target_health, fallbacks, fallbacks_taken, and the index of the
//      items due per target
#ifndef NIVO_SYSLIB_QUEUE_SCHEMA_H_
#define NIVO_SYSLIB_QUEUE_SCHEMA_H_

#include "queue/queue_db.h"
#include "result.h"

namespace nivo::syslib::mailqueue {

inline constexpr int kQueueSchemaVersion = 8;

// The tables of kQueueSchemaVersion, for a new database (without setting
// the version).
extern char const kQueueSchema[];

// Makes the rows of a version before 3 (copied from a damaged file, say)
// the items they are: Custom notices of their own notification, of the
// default rule's group when they had no recipients.
extern char const kOlderRowsAsItems[];

// The user_version of `db`: kErrQueueDamaged when the file is not a
// database or damaged.
Result<int> SchemaVersion(Database* db);

// Creates the tables of a new database, or migrates an older one forward
// step by step. REQUIRES: the version is at most kQueueSchemaVersion.
Status MigrateQueue(Database* db);

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_SYSLIB_QUEUE_SCHEMA_H_
