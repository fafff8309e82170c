// Repair of a damaged queue database.
//
// When SQLite finds the queue database damaged or not a database, the file
// (with its -wal and -shm files) is renamed "<name>.broken-<UTC time>"
// beside it, as the event log does; every row SQLite can still read from it
// is copied into a fresh database that takes its place; the system log
// gets one line; and the fresh database records the repair (the "repairs"
// table, queue_store.h ReadRepairRecord). A database of a newer version is
// never repaired, since this program cannot know its rows.
//
// One process repairs at a time, under "mailqueue.repair.lock" beside the
// database; a process that finds the file already replaced when it gets
// the lock uses the fresh one. A connection still open on the old file
// notices through Database::Replaced().
#ifndef NIVO_SYSLIB_QUEUE_REPAIR_H_
#define NIVO_SYSLIB_QUEUE_REPAIR_H_

#include <functional>

#include "queue/queue_db.h"
#include "result.h"

namespace nivo::syslib::mailqueue {

// Repairs the queue database if the file at its path is still `damaged`
// (the identity Database::Open reported); `why` is the failure that found
// it damaged. Fails with kErrQueue when it cannot be repaired; the damaged
// file is then left where it is.
Status RepairQueue(FileId const& damaged, Status const& why);

// Runs `operation` on a new connection. When the database turns out
// damaged, repairs it and runs `operation` once more on the fresh file, so
// `operation` must leave nothing behind when it fails (a transaction that
// did not commit). Never fails with kErrQueueDamaged: that becomes
// kErrQueue.
Status WithQueue(std::function<Status(Database&)> const& operation);

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_SYSLIB_QUEUE_REPAIR_H_
