// A connection to the queue database kept open per thread, for calls that
// come often (the Queue API's list, the record of a test mail): no open,
// schema check or journal set-up per call, and its statements stay prepared
// (queue_db.h).
//
// The connection is this thread's alone and is used by no other; it is
// opened again when the state root's queue database is another file (a
// repair set the old one aside, or the root changed), and dropped after any
// failure. Besides reads it writes only what need not outlive a power loss
// (the test mails' records, test_mail_record.h): its commits do not wait
// for the disk (synchronous=NORMAL), and each takes its turn as every
// writer of the process does (queue_db.h Transaction). A commit on it does
// not change the versions its own reads see (SQLite's data_version counts
// the commits of other connections): a thread that writes on it must not
// keep answers by version. The worker and the commands write on connections
// of their own, and SQLite's WAL lets them commit while it reads.
#ifndef NIVO_SYSLIB_KEPT_QUEUE_H_
#define NIVO_SYSLIB_KEPT_QUEUE_H_

#include <cstdint>
#include <functional>

#include "queue/queue_db.h"
#include "result.h"

namespace nivo::syslib::mailqueue {

// What a read on the kept connection saw. Equal versions on one thread
// mean that nothing was committed to the database between the two reads
// (SQLite's data_version on the same connection); a new connection or
// another file never gives a version seen before on this thread.
struct QueueVersion {
  uint64_t connection = 0;  // 0: none yet
  int64_t data = 0;
  bool operator==(QueueVersion const& other) const {
    return connection == other.connection && data == other.data;
  }
};

// Runs `operation` on this thread's kept connection, with the version taken
// before it runs (so that a commit during the operation shows as a new
// version next time). Damage is handled as WithQueue does (queue_repair.h):
// the database is repaired and `operation` runs once more on a fresh
// connection; kErrQueueDamaged never leaves. REQUIRES: `operation` keeps
// no Statement beyond its return.
Status WithKeptQueue(
    std::function<Status(Database&, QueueVersion const&)> const& operation);

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_SYSLIB_KEPT_QUEUE_H_
