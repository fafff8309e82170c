// The fallback of a rule: a critical or error notification whose
// destination (a group or a target) failed, is refused its settings, waits
// after a transient failure, or has not been sent `fallback_after` seconds
// after it was queued, goes to the rule's fallback target too, once per
// notification.
//
// At queue time each item that calls for one is watched (the table
// fallbacks, item_enqueue.cpp). Taking the fallback adds one item for the
// fallback target to the notification, recorded with its reason in
// fallbacks_taken (one row per notification: never twice), and ends the
// watch of every item of that notification. An item sent ends its own
// watch.
#ifndef NIVO_NOTIFY_QUEUE_FALLBACK_H_
#define NIVO_NOTIFY_QUEUE_FALLBACK_H_

#include <cstdint>
#include <string>
#include <vector>

#include "queue/queue_db.h"
#include "result.h"

namespace nivo::syslib::mailqueue {

// REQUIRES (these two): inside a transaction of `db`.
// The item `item_id` failed (`why`: its last reply): its notification
// goes to the fallback, unless the item is not watched or the fallback was
// taken already. The new item is due at `now`.
Status TakeFallback(Database* db, int64_t item_id, std::string const& why,
                    int64_t now);
// The item was sent: it calls for no fallback.
Status EndFallbackWatch(Database* db, int64_t item_id);

// The watched items whose time has come at `now` (at most `limit`, the
// earliest first), each taken or ended as its status says; in one
// transaction of its own. Returns how many it took.
Result<int64_t> SettleDueFallbacks(Database* db, int64_t now, int64_t limit);

// The fallback the item `item_id` is, with its reason; "" for any other.
// What Queue/list shows.
inline constexpr char kFallbackReasonSql[] =
    "SELECT reason FROM fallbacks_taken WHERE item_id = ?";

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_NOTIFY_QUEUE_FALLBACK_H_
