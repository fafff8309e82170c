// The page's login sessions, in memory only (a restart logs everyone out).
//
// A session id and its CSRF token are independent random 32-byte values.
// The table is keyed by a hash of the id, so a lookup's timing says nothing
// about stored ids. A session expires after kIdle without use; at most
// kMaxSessions live at once (the one closest to expiry gives way).
// Thread-safe.
#ifndef NIVO_WEBAPI_HOST_SESSIONS_H_
#define NIVO_WEBAPI_HOST_SESSIONS_H_

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace nivo::host {

class SessionTable {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kIdle{60};
  static constexpr size_t kMaxSessions = 256;

  struct NewSession {
    std::string id;
    std::string csrf;
  };

  NewSession Create(Clock::time_point now);
  // The session's CSRF token (and a renewed expiry), or nullopt.
  std::optional<std::string> Touch(std::string const& id,
                                   Clock::time_point now);
  void Remove(std::string const& id);

 private:
  struct Entry {
    std::string csrf;
    Clock::time_point expires;
  };
  std::mutex mutex_;
  std::map<std::string, Entry> sessions_;
};

// Constant-time equality of two texts (length may leak, content not).
bool SecretEquals(std::string const& a, std::string const& b);

}  // namespace nivo::host

#endif  // NIVO_WEBAPI_HOST_SESSIONS_H_
