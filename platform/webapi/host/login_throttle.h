// Slows down guessing at the login and at the admin token.
//
// Per client: addresses are grouped (an IPv4 address on its own, an IPv6
// address by its /64 network, which one client usually holds whole; an
// IPv4-mapped IPv6 address as its IPv4 address). The first kFreeFailures - 1
// failures of a group cost nothing; failure kFreeFailures blocks the group
// for kFirstBlock, and each later one for twice as long as the one before
// (5 s, 10 s, 20 s, ... at most kMaxBlock). A success clears the group. A
// group is forgotten kForget after its last failure; at most kMaxAddresses
// are kept (the stalest give way).
//
// Across all clients: once kGlobalBudget failures fell within the last
// kGlobalWindow, every attempt is blocked until the oldest of them leaves
// the window, so that rotating addresses buys no more guesses.
//
// While blocked, an attempt is refused without looking at its credential.
// Thread-safe.
#ifndef NIVO_WEBAPI_HOST_LOGIN_THROTTLE_H_
#define NIVO_WEBAPI_HOST_LOGIN_THROTTLE_H_

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace nivo::host {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFreeFailures = 5;
  static constexpr std::chrono::seconds kFirstBlock{5};
  static constexpr std::chrono::seconds kMaxBlock{900};
  static constexpr std::chrono::seconds kForget{3600};
  static constexpr size_t kMaxAddresses = 4096;
  static constexpr size_t kGlobalBudget = 30;
  static constexpr std::chrono::seconds kGlobalWindow{300};

  struct Failure {
    int group_failures = 0;     // of the address's group, this one included
    bool budget_spent = false;  // this failure spent the global budget
    std::chrono::seconds global_block{0};  // how long all are blocked then
  };

  // How long the address must still wait; zero when it may try now.
  std::chrono::seconds RetryAfter(std::string const& address,
                                  Clock::time_point now);
  Failure RecordFailure(std::string const& address, Clock::time_point now);
  void RecordSuccess(std::string const& address);

  // The group an address counts in: "a.b.c.d", or "xxxx:xxxx:xxxx:xxxx::/64".
  // Text that is no address is its own group.
  static std::string GroupOf(std::string const& address);

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point blocked_until;
    Clock::time_point last_failure;
  };
  void Prune(Clock::time_point now);
  // REQUIRES: mutex_ held.
  std::chrono::seconds GlobalWait(Clock::time_point now);

  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::deque<Clock::time_point> recent_;  // failures within the window
};

}  // namespace nivo::host

#endif  // NIVO_WEBAPI_HOST_LOGIN_THROTTLE_H_
