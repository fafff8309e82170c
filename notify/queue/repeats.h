// Repeat suppression: whether the queue already holds the same event for
// the same destination (Destination::repeat_key, rules/route.h).
#ifndef NIVO_NOTIFY_QUEUE_REPEATS_H_
#define NIVO_NOTIFY_QUEUE_REPEATS_H_

#include <cstdint>
#include <optional>
#include <string>

#include "result.h"

namespace nivo::syslib::mailqueue {

// The id of the newest item queued at or after unix time `since` with
// `repeat_key` that is not itself a suppressed repeat; nullopt when none.
Result<std::optional<int64_t>> RecentRepeat(std::string const& repeat_key,
                                            int64_t since);

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_NOTIFY_QUEUE_REPEATS_H_
