/*
 * Keeps one health row per target, folding each attempt into it with a single upsert, and reads
 * the rows back as a map. It also makes a target's waiting items due at once. The functions that
 * take a Database work on the caller's connection; the others go through WithQueue and first test
 * that the database file exists.
 */
#include "queue/target_records.h"

#include <sys/stat.h>
#include <syslog.h>

#include <ctime>

#include "queue/queue_repair.h"
#include "queue/status.h"
#include "state_root.h"
#include "worker/queue_worker.h"

namespace nivo::syslib::mailqueue {

Status NoteTargetAttempt(Database* db, std::string const& target, int64_t now,
                         bool sent, std::string const& reply) {
  // The first failure of a run sets failing_since and later ones keep it through coalesce.
  // Failures at 100 and 160 leave it at 100; a success at 200 clears it and sets last_success to
  // 200; a failure at 300 starts a new run at 300 and keeps last_success.
  Result<Statement> upsert = db->Prepare(
      "INSERT INTO target_health(target, last_success, failing_since,"
      " last_reply, last_attempt)"
      " VALUES(?1, CASE WHEN ?2 THEN ?3 END, CASE WHEN ?2 THEN NULL ELSE ?3"
      " END, ?4, ?3) ON CONFLICT(target) DO UPDATE SET"
      " last_success = CASE WHEN ?2 THEN ?3 ELSE last_success END,"
      " failing_since = CASE WHEN ?2 THEN NULL"
      " ELSE coalesce(failing_since, ?3) END,"
      " last_reply = ?4, last_attempt = ?3");
  if (!upsert.ok()) return upsert.status();
  return upsert.value()
      .Bind(1, target)
      .Bind(2, int64_t{sent ? 1 : 0})
      .Bind(3, now)
      .Bind(4, reply)
      .Run();
}

Result<std::map<std::string, TargetHealthRecord>> ReadTargetRecords(
    Database* db) {
  Result<Statement> select = db->Prepare(
      "SELECT target, last_success, failing_since, last_reply"
      " FROM target_health");
  if (!select.ok()) return select.status();
  std::map<std::string, TargetHealthRecord> out;
  Statement& rows = select.value();
  while (rows.Step()) {
    TargetHealthRecord& record = out[rows.Text(0)];
    if (!rows.IsNull(1)) record.last_success = rows.Int(1);
    if (!rows.IsNull(2)) record.failing_since = rows.Int(2);
    record.last_reply = rows.OptionalText(3);
  }
  if (!rows.status().ok()) return rows.status();
  return out;
}

Result<std::map<std::string, TargetHealthRecord>> ReadStoredTargetRecords() {
  std::map<std::string, TargetHealthRecord> out;
  Result<std::string> path = ResolveDevicePath(kQueueDatabase);
  struct stat st {};
  // A file that cannot be found gives an empty map, not an error, before WithQueue is reached.
  if (path.ok() && stat(path.value().c_str(), &st) != 0) return out;
  Status read = WithQueue([&](Database& db) -> Status {
    Result<std::map<std::string, TargetHealthRecord>> records =
        ReadTargetRecords(&db);
    if (!records.ok()) return records.status();
    out = std::move(records).value();
    return Status();
  });
  if (!read.ok()) return read;
  return out;
}

void ReleaseTargetItems(std::string const& name) {
  Result<std::string> path = ResolveDevicePath(kQueueDatabase);
  struct stat st {};
  if (path.ok() && stat(path.value().c_str(), &st) != 0) return;
  Status released = WithQueue([&](Database& db) -> Status {
    // Held items are left out, so they keep their release time.
    Result<Statement> update = db.Prepare(
        "UPDATE notifications SET next_attempt = ? WHERE target = ?"
        " AND status IN (" NIVO_SQL_QUEUED ", " NIVO_SQL_RETRYING ")");
    if (!update.ok()) return update.status();
    return update.value()
        .Bind(1, static_cast<int64_t>(std::time(nullptr)))
        .Bind(2, name)
        .Run();
  });
  if (!released.ok())
    syslog(LOG_WARNING,
           "mail queue: the items of a stored target could not be made due: "
           "%s",
           released.message().c_str());
  // The wake comes after the update, so the worker finds the new due times. It happens even when
  // the update failed, but not when there is no database file.
  WakeDeliveryWorker();
}

}  // namespace nivo::syslib::mailqueue
