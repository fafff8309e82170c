// The queue as the Queue API and the `nivo-webapi queue` command show it.
#ifndef NIVO_NOTIFY_API_QUEUE_JSON_H_
#define NIVO_NOTIFY_API_QUEUE_JSON_H_

#include <string>

#include "queue/queue_store.h"
#include "result.h"

namespace nivo::notify {

// {"items": [...] newest first, at most `limit` (1 to 1000), "delivery":
// {"failing_since": unix seconds or null, "last_failure": text, "repaired":
// null or {"at", "set_aside", "recovered"}}} as compact JSON text. Each
// item: id, name, subject, to, stored_recipients, status, attempts,
// queued_at, next_attempt (unix seconds or null), last_reply, message_id,
// refused ([{"address", "reply"}]), waiting (addresses), notification_id,
// event, severity, rule, group, target (each null outside the rules or for
// the other kind of destination), hold (null unless held), repeats.
// "delivery" also has "failing": [{"destination", "since", "last_failure"}]
// (failing_destinations.h).
syslib::Result<std::string> QueueListJson(int limit);
// Of the items that pass `filter`; kErrInvalidArgument for an unknown
// status or severity word.
syslib::Result<std::string> QueueListJson(
    int limit, syslib::mailqueue::QueueFilter const& filter);

// True unless the queue database is surely absent (any other doubt is left
// to the opening, which reports it). Readers check it first, so that
// reading the queue creates no database.
bool QueueDatabaseMayExist();

}  // namespace nivo::notify

#endif  // NIVO_NOTIFY_API_QUEUE_JSON_H_
