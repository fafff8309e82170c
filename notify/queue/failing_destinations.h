// The destinations of items that are not delivered now, for the failure
// banner: "group ops", "target NAME" or "to a@b, c@d" (outside the rules),
// each since its items' first failed attempt.
#ifndef NIVO_NOTIFY_QUEUE_FAILING_DESTINATIONS_H_
#define NIVO_NOTIFY_QUEUE_FAILING_DESTINATIONS_H_

#include <vector>

#include "queue/queue_db.h"
#include "queue/queue_store.h"
#include "result.h"

namespace nivo::syslib::mailqueue {

// An item fails while it waits after a failed attempt ("retrying", or
// "queued" for a change of the settings); none is failing since before
// `run_since`, when the server's run of failures began. The most recent
// failure first.
Result<std::vector<DeliveryHealth::Failing>> ReadFailingDestinations(
    Database* db, int64_t run_since);

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_NOTIFY_QUEUE_FAILING_DESTINATIONS_H_
