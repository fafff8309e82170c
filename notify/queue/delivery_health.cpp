#include "queue/delivery_health.h"

#include <sys/stat.h>
#include <syslog.h>

#include <memory>

#include "queue/status.h"
#include "state_root.h"

namespace nivo::syslib::mailqueue {

Status NoteServerFailure(Database* db, std::string const& destination,
                         int64_t now, std::string const& text) {
  Result<Statement> upsert = db->Prepare(
      "INSERT INTO delivery_health(destination, failing_since, failed_at,"
      " last_failure) VALUES(?, ?, ?, ?) ON CONFLICT(destination) DO UPDATE"
      " SET failed_at = excluded.failed_at,"
      " last_failure = excluded.last_failure");
  if (!upsert.ok()) return upsert.status();
  return upsert.value()
      .Bind(1, destination)
      .Bind(2, now)
      .Bind(3, now)
      .Bind(4, text)
      .Run();
}

Status NoteServerSuccess(Database* db, std::string const& destination) {
  // "": a run recorded before runs were kept per destination; whatever
  // server it was, a success ends it.
  Result<Statement> remove =
      db->Prepare("DELETE FROM delivery_health WHERE destination IN (?, '')");
  if (!remove.ok()) return remove.status();
  return remove.value().Bind(1, destination).Run();
}

Status ClearHealthIfNothingWaits(Database* db) {
  // A row that had an attempt and may still go out waits after a failure.
  return db->Exec(
      "DELETE FROM delivery_health WHERE NOT EXISTS (SELECT 1 FROM"
      " notifications WHERE attempts > 0"
      " AND status IN (" NIVO_SQL_QUEUED ", " NIVO_SQL_RETRYING
      ", " NIVO_SQL_HELD ", " NIVO_SQL_SENDING "))");
}

Result<DeliveryHealth> ReadHealth(Database* db) {
  Result<Statement> select = db->Prepare(kLatestHealthSql);
  if (!select.ok()) return select.status();
  DeliveryHealth health;
  if (select.value().Step()) {
    health.failing_since = select.value().Int(0);
    health.last_failure = select.value().Text(1);
  }
  if (!select.value().status().ok()) return select.value().status();
  return health;
}

void NoteDeliveredOutsideQueue(std::string const& destination) {
  // No queue yet: no failure to end, and no database to create for it.
  Result<std::string> path = ResolveDevicePath(kQueueDatabase);
  struct stat st {};
  if (!path.ok() || stat(path.value().c_str(), &st) != 0) return;
  Result<std::unique_ptr<Database>> db = Database::Open();
  Status status =
      db.ok() ? NoteServerSuccess(db.value().get(), destination) : db.status();
  if (!status.ok())
    syslog(LOG_WARNING,
           "mail queue: the delivery health could not be updated after a "
           "test mail: %s",
           status.message().c_str());
}

}  // namespace nivo::syslib::mailqueue
