// What the queue keeps per channel target beside its items: the target's
// health (one row per target, updated by every attempt) and the watch of
// fallbacks (fallback.h).
#ifndef NIVO_NOTIFY_QUEUE_TARGET_RECORDS_H_
#define NIVO_NOTIFY_QUEUE_TARGET_RECORDS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "queue/queue_db.h"
#include "result.h"

namespace nivo::syslib::mailqueue {

struct TargetHealthRecord {
  std::optional<int64_t> last_success;    // the last 2xx
  std::optional<int64_t> failing_since;   // the first failure after it
  std::optional<std::string> last_reply;  // of the newest attempt
};

// An attempt to `target` at `now`: `sent` ends a run of failures, any other
// outcome starts one unless one runs. REQUIRES: inside a transaction.
Status NoteTargetAttempt(Database* db, std::string const& target, int64_t now,
                         bool sent, std::string const& reply);

// Every target's record, by name (none for a target never tried).
Result<std::map<std::string, TargetHealthRecord>> ReadTargetRecords(
    Database* db);

// ReadTargetRecords on a connection of its own; none while there is no
// queue (it is not made for this).
Result<std::map<std::string, TargetHealthRecord>> ReadStoredTargetRecords();

// A caller stored the target `name` (Targets/set): its items that wait
// for its settings, or in their backoff, are due now, and the worker of
// this process is woken. Without a queue nothing waits; a failure here is
// only logged (the worker's own watch of the rules file notices a change
// too).
void ReleaseTargetItems(std::string const& name);

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_NOTIFY_QUEUE_TARGET_RECORDS_H_
