#include "login_throttle.h"

#include <algorithm>

namespace nivo::host {

std::chrono::seconds LoginThrottle::RetryAfter(std::string const& address,
                                               Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = entries_.find(address);
  if (found == entries_.end() || found->second.blocked_until <= now) {
    return std::chrono::seconds(0);
  }
  auto left = found->second.blocked_until - now;
  // Rounded up, so a client that waits as told is let in.
  return std::chrono::duration_cast<std::chrono::seconds>(
      left + std::chrono::seconds(1) - Clock::duration(1));
}

int LoginThrottle::RecordFailure(std::string const& address,
                                 Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (entries_.size() >= kMaxAddresses && entries_.count(address) == 0)
    Prune(now);
  Entry& entry = entries_[address];
  if (entry.failures > 0 && entry.last_failure + kForget <= now &&
      entry.blocked_until <= now) {
    entry = Entry();
  }
  ++entry.failures;
  entry.last_failure = now;
  int over = entry.failures - kFreeFailures + 1;
  if (over > 0) {
    auto block = kFirstBlock * (1LL << std::min(over - 1, 20));
    entry.blocked_until =
        now + std::min<std::chrono::seconds>(block, kMaxBlock);
  }
  return entry.failures;
}

void LoginThrottle::RecordSuccess(std::string const& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(address);
}

void LoginThrottle::Prune(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    bool stale = it->second.last_failure + kForget <= now &&
                 it->second.blocked_until <= now;
    it = stale ? entries_.erase(it) : std::next(it);
  }
  while (entries_.size() >= kMaxAddresses) {
    auto stalest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.last_failure < stalest->second.last_failure) stalest = it;
    }
    entries_.erase(stalest);
  }
}

}  // namespace nivo::host
