// What one attempt to a channel target leaves its item in: the status,
// the next attempt (Retry-After capped by notify_retry_max, else the
// backoff) and the last reply, for each failure class and at the give-up
// age.
#include "worker/target_step.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace nivo::syslib::mailqueue {
namespace {

Attempt Answered(Outcome outcome, std::string reply, int64_t retry_after = 0) {
  Attempt attempt;
  attempt.outcome = outcome;
  attempt.text = "send failed: the service answered " + reply;
  attempt.reply = std::move(reply);
  attempt.retry_after = retry_after;
  return attempt;
}

TEST(TargetStepTest, EachClassLeavesItsStatusWaitAndReply) {
  QueueSettings settings;
  settings.retry_first = 60;
  settings.retry_max = 600;
  settings.give_up = 86400;
  int64_t const now = 1'800'000'000;
  int64_t const queued = now - 100;
  Attempt unanswered;
  unanswered.outcome = Outcome::kTransient;
  unanswered.text = "connect failed: https://ntfy.example: Timeout was reached";
  struct Case {
    char const* name;
    Attempt attempt;
    int64_t attempts;
    int64_t queued_at;
    char const* status;
    std::optional<int64_t> wait;
    std::string reply;
  } const cases[] = {
      {"2xx", Answered(Outcome::kSent, "200 ok"), 1, queued, "sent",
       std::nullopt, "200 ok"},
      {"429 waits its Retry-After", Answered(Outcome::kTransient, "429", 30), 1,
       queued, "retrying", 30, "429"},
      {"Retry-After beyond the longest wait",
       Answered(Outcome::kTransient, "429", 86400), 1, queued, "retrying", 600,
       "429"},
      {"5xx first backoff", Answered(Outcome::kTransient, "503 busy"), 1,
       queued, "retrying", 60, "503 busy"},
      {"5xx third backoff doubles twice", Answered(Outcome::kTransient, "500"),
       3, queued, "retrying", 240, "500"},
      {"5xx backoff at its longest", Answered(Outcome::kTransient, "500"), 9,
       queued, "retrying", 600, "500"},
      {"no answer", unanswered, 1, queued, "retrying", 60, unanswered.text},
      {"transient at the give-up age", Answered(Outcome::kTransient, "502"), 4,
       now - 86400, "failed", std::nullopt, "gave up after 4 attempts: 502"},
      {"401 waits for new settings",
       Answered(Outcome::kSettingsRefused, "401 bad token"), 1, queued,
       "queued", std::nullopt, "401 bad token"},
      {"404 is final", Answered(Outcome::kMessageRefused, "404 gone"), 1,
       queued, "failed", std::nullopt, "404 gone"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    TargetStep const step =
        AfterTargetAttempt(settings, c.attempt, c.attempts, c.queued_at, now);
    EXPECT_EQ(step.status, c.status);
    EXPECT_EQ(step.next_attempt,
              c.wait ? std::optional<int64_t>(now + *c.wait) : std::nullopt);
    EXPECT_EQ(step.last_reply, c.reply);
  }
}

}  // namespace
}  // namespace nivo::syslib::mailqueue
