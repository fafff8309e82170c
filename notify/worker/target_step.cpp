/*
 * Maps one attempt's outcome to the item's next state using only the arguments; the caller
 * supplies the clock.
 */
#include "worker/target_step.h"

#include <algorithm>

#include "queue/status.h"

namespace nivo::syslib::mailqueue {

TargetStep AfterTargetAttempt(QueueSettings const& settings,
                              Attempt const& attempt, int64_t attempts,
                              int64_t queued_at, int64_t now) {
  TargetStep step;
  // Set before the switch because every return carries it and the give-up text embeds it.
  step.last_reply = attempt.reply.empty() ? attempt.text : attempt.reply;
  switch (attempt.outcome) {
    case Outcome::kSent:
      step.status = StatusWord(QueueStatus::kSent);
      return step;
    // Returns before the age check, so waiting on settings never expires an item here.
    case Outcome::kSettingsRefused:
      step.status = StatusWord(QueueStatus::kQueued);
      return step;
    case Outcome::kMessageRefused:
      step.status = StatusWord(QueueStatus::kFailed);
      return step;
    case Outcome::kTransient:
      break;
  }
  // Reaching the limit exactly fails: with give_up 3600 and queued_at 1000, 4599 retries, 4600
  // fails.
  if (now - queued_at >= settings.give_up) {
    step.status = StatusWord(QueueStatus::kFailed);
    step.last_reply = "gave up after " + std::to_string(attempts) +
                      " attempts: " + step.last_reply;
    return step;
  }
  step.status = StatusWord(QueueStatus::kRetrying);
  // A retry_after of 900 under retry_max 600 waits 600; zero or negative uses the backoff.
  int64_t const wait = attempt.retry_after > 0
                           ? std::min(attempt.retry_after, settings.retry_max)
                           : RetryDelay(settings, attempts);
  step.next_attempt = now + wait;
  return step;
}

}  // namespace nivo::syslib::mailqueue
