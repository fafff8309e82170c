// Slows down guessing at the login, per client address.
//
// The first kFreeFailures - 1 failures cost nothing; failure kFreeFailures
// blocks the address for kFirstBlock, and each later one for twice as long
// as the one before (5 s, 10 s, 20 s, ... at most kMaxBlock). While blocked,
// every login from the address is refused without looking at its credential. A
// success clears the address. An address is forgotten kForget after its last
// failure; at most kMaxAddresses are kept (the stalest give way). Thread-safe.
#ifndef NIVO_WEBAPI_HOST_LOGIN_THROTTLE_H_
#define NIVO_WEBAPI_HOST_LOGIN_THROTTLE_H_

#include <chrono>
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

  // How long the address must still wait; zero when it may try now.
  std::chrono::seconds RetryAfter(std::string const& address,
                                  Clock::time_point now);
  // Returns the address's failure count including this one.
  int RecordFailure(std::string const& address, Clock::time_point now);
  void RecordSuccess(std::string const& address);

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point blocked_until;
    Clock::time_point last_failure;
  };
  void Prune(Clock::time_point now);

  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

}  // namespace nivo::host

#endif  // NIVO_WEBAPI_HOST_LOGIN_THROTTLE_H_
