// What one attempt to a channel target leaves its queue item in, by the
// queue's failure classes:
//   sent              "sent"
//   transient         "retrying" at the peer's Retry-After when it gave one,
//                     else after the queue's backoff (RetryDelay), the wait
//                     at most notify_retry_max either way; "failed" once the
//                     item is notify_give_up old
//   settings refused  "queued" without a next attempt: it waits for a change
//                     of that target's settings
//   message refused   "failed"
// The item's last reply is the answer's status and first 200 bytes, or,
// when no answer came, what failed.
#ifndef NIVO_NOTIFY_WORKER_TARGET_STEP_H_
#define NIVO_NOTIFY_WORKER_TARGET_STEP_H_

#include <cstdint>
#include <optional>
#include <string>

#include "queue/queue_settings.h"
#include "transport/transport.h"

namespace nivo::syslib::mailqueue {

struct TargetStep {
  std::string status;
  std::optional<int64_t> next_attempt;
  std::string last_reply;
};

// `attempts` counts this attempt; `queued_at` and `now` are unix seconds.
TargetStep AfterTargetAttempt(QueueSettings const& settings,
                              Attempt const& attempt, int64_t attempts,
                              int64_t queued_at, int64_t now);

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_NOTIFY_WORKER_TARGET_STEP_H_
