// The queue's figures for monitoring (nivo-webapi's /metrics).
#ifndef NIVO_NOTIFY_API_QUEUE_COUNTS_H_
#define NIVO_NOTIFY_API_QUEUE_COUNTS_H_

#include <string>

#include "result.h"

namespace nivo::notify {

// {"items": {<every status word>: count, 0 included},
//  "attempts": {<outcome as the attempts table records it>: count},
//  "last_success": unix seconds of the newest attempt the server took, or
//                  null,
//  "failing_since": as Queue/list's delivery.failing_since,
//  "oauth_expires_at": unix seconds at which the stored access token
//                      expires, or null when none is stored}
// as compact JSON text. Each figure is one grouped or aggregate query, so
// the cost does not depend on how the rows are spread; attempts leave the
// counts when their notification is pruned. Creates no queue database.
syslib::Result<std::string> QueueCountsJson();

}  // namespace nivo::notify

#endif  // NIVO_NOTIFY_API_QUEUE_COUNTS_H_
