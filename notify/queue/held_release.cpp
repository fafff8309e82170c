/*
 * Ends the wait of muted items by moving their due time to now; their status and hold stay as they
 * are. The wake comes after the update has succeeded, so that the worker finds the new times.
 */
#include "queue/held_release.h"

#include <ctime>

#include "queue/queue_repair.h"
#include "queue/status.h"
#include "worker/queue_worker.h"

namespace nivo::syslib::mailqueue {

Status ReleaseMuted() {
  Status released = WithQueue([](Database& db) -> Status {
    Result<Statement> update = db.Prepare(
        "UPDATE notifications SET next_attempt = ? WHERE status "
        "= " NIVO_SQL_HELD " AND hold = " NIVO_SQL_HOLD_MUTE
        " AND in_digest = 0");
    if (!update.ok()) return update.status();
    return update.value()
        .Bind(1, static_cast<int64_t>(std::time(nullptr)))
        .Run();
  });
  if (!released.ok()) return released;
  WakeDeliveryWorker();
  return Status();
}

}  // namespace nivo::syslib::mailqueue
