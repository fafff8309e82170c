// Batches that a user who cannot open the queue hands in through
// nivo-enqueue (setgid to the queue's group): written as they came, with
// the notifications' ids taken at once and the caller's user; routed by
// the delivery worker, which reads the settings and rules the caller may
// not read.
#ifndef NIVO_NOTIFY_QUEUE_SUBMISSIONS_H_
#define NIVO_NOTIFY_QUEUE_SUBMISSIONS_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "queue/queue_db.h"
#include "result.h"

namespace nivo::syslib::mailqueue {

// Checks the batch `bytes` (drop_batch.h; the checks of the queue that
// need no settings) and writes it as submitted by CallingUser(). Returns
// the ids its notifications will have. Run without root's rights, it
// creates no file: the queue's database and its -wal and -shm files must
// exist, belong to another user than the caller and be regular files
// (kErrQueue otherwise), so that the caller never owns a file of the
// queue. Bad input fails as EnqueueEvents does; nothing is written then.
Result<std::vector<int64_t>> WriteSubmission(std::string_view bytes);

// Routes and queues every waiting batch, each in its order, as submitted
// by its user, and removes it; a batch that the queue refuses now (a
// welcome mail while they are off, say) is removed with a line in the
// system log. Stops at the first failure that may mend (the disk). Reads
// and removes them through `db` (the worker's connection, which the worker
// polls with: no connection of its own per round).
Status TakeSubmissions(Database& db);

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_NOTIFY_QUEUE_SUBMISSIONS_H_
