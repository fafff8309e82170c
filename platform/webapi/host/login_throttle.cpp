/*
 * Keeps two records of failed attempts under one mutex: a map with a count and block time per
 * address group, and a queue of recent failure times across all groups. RetryAfter reports the
 * longer of the two waits without counting anything; callers report the outcome through
 * RecordFailure or RecordSuccess. Time is passed in, except that a success needs none.
 */
#include "login_throttle.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

namespace nivo::host {
namespace {

std::chrono::seconds RoundedUp(LoginThrottle::Clock::duration left) {
  // Rounded up, so a client that waits as told is let in.
  return std::chrono::duration_cast<std::chrono::seconds>(
      left + std::chrono::seconds(1) - LoginThrottle::Clock::duration(1));
}

}  // namespace

std::string LoginThrottle::GroupOf(std::string const& address) {
  unsigned char bytes[16];
  // IPv4 text and anything else that is not IPv6 is returned unchanged as its own key.
  if (inet_pton(AF_INET6, address.c_str(), bytes) != 1) return address;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0,    0,
                                                0, 0, 0, 0, 0xFF, 0xFF};
  char text[64];
  if (std::equal(kMapped, kMapped + 12, bytes)) {
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[12], bytes[13],
                  bytes[14], bytes[15]);
  } else {
    std::snprintf(text, sizeof text, "%x:%x:%x:%x::/64",
                  bytes[0] << 8 | bytes[1], bytes[2] << 8 | bytes[3],
                  bytes[4] << 8 | bytes[5], bytes[6] << 8 | bytes[7]);
  }
  return text;
}

std::chrono::seconds LoginThrottle::GlobalWait(Clock::time_point now) {
  // The front is the oldest entry, and a failure exactly kGlobalWindow old no longer counts.
  while (!recent_.empty() && recent_.front() + kGlobalWindow <= now) {
    recent_.pop_front();
  }
  if (recent_.size() < kGlobalBudget) return std::chrono::seconds(0);
  // If the oldest of 30 failures is 100 s old, the wait is 200 s.
  return RoundedUp(recent_.front() + kGlobalWindow - now);
}

std::chrono::seconds LoginThrottle::RetryAfter(std::string const& address,
                                               Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::chrono::seconds const global = GlobalWait(now);
  auto found = entries_.find(GroupOf(address));
  if (found == entries_.end() || found->second.blocked_until <= now) {
    return global;
  }
  return std::max(global, RoundedUp(found->second.blocked_until - now));
}

LoginThrottle::Failure LoginThrottle::RecordFailure(std::string const& address,
                                                    Clock::time_point now) {
  std::string const group = GroupOf(address);
  std::lock_guard<std::mutex> lock(mutex_);
  Failure failure;
  // Taken before this failure is added, so budget_spent is true only for the one that brings the
  // count from 29 to 30, not for later ones during the same block.
  bool const spent_before = GlobalWait(now).count() > 0;
  recent_.push_back(now);
  failure.global_block = GlobalWait(now);
  failure.budget_spent = !spent_before && failure.global_block.count() > 0;
  while (recent_.size() > kGlobalBudget) recent_.pop_front();
  // A group already in the map needs no new slot, so only a new one triggers pruning.
  if (entries_.size() >= kMaxAddresses && entries_.count(group) == 0)
    Prune(now);
  Entry& entry = entries_[group];
  // Pruning runs only when the map is full, so an expired group may still be here; its count
  // restarts and this failure becomes its first.
  if (entry.failures > 0 && entry.last_failure + kForget <= now &&
      entry.blocked_until <= now) {
    entry = Entry();
  }
  ++entry.failures;
  entry.last_failure = now;
  // Failure 5 gives over = 1 and 5 s, failure 6 gives 10 s, failure 12 gives 640 s, and failure 13
  // would give 1280 s but is cut to 900 s. Limiting the shift to 20 keeps the product from
  // overflowing at high counts.
  int over = entry.failures - kFreeFailures + 1;
  if (over > 0) {
    auto block = kFirstBlock * (1LL << std::min(over - 1, 20));
    entry.blocked_until =
        now + std::min<std::chrono::seconds>(block, kMaxBlock);
  }
  failure.group_failures = entry.failures;
  return failure;
}

void LoginThrottle::RecordSuccess(std::string const& address) {
  std::string const group = GroupOf(address);
  std::lock_guard<std::mutex> lock(mutex_);
  // The failures in recent_ stay, so a success does not refund the global budget.
  entries_.erase(group);
}

// Call with mutex_ held. Expired groups go first, then the longest quiet ones, even if still
// blocked, until one slot is free.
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
