/*
 * Holds login sessions in a map guarded by one mutex, with ids reduced to hashes by KeyOf before
 * they are stored or looked up. Create hands out the id and its CSRF token, Touch extends a
 * session on use, and Remove ends it.
 */
#include "sessions.h"

#include <sodium.h>

#include "credentials.h"

namespace nivo::host {
namespace {

std::string KeyOf(std::string const& id) {
  unsigned char out[32];
  crypto_generichash(out, sizeof out,
                     reinterpret_cast<unsigned char const*>(id.data()),
                     id.size(), nullptr, 0);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

}  // namespace

bool SecretEquals(std::string const& a, std::string const& b) {
  // The sizes are compared first because sodium_memcmp reads the same number of bytes from both.
  return a.size() == b.size() &&
         sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

SessionTable::NewSession SessionTable::Create(Clock::time_point now) {
  NewSession session{RandomToken(32), RandomToken(32)};
  std::lock_guard<std::mutex> lock(mutex_);
  // Expired entries go first, so a live session gives way only when 256 live ones remain.
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    it = it->second.expires <= now ? sessions_.erase(it) : std::next(it);
  }
  if (sessions_.size() >= kMaxSessions) {
    auto oldest = sessions_.begin();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->second.expires < oldest->second.expires) oldest = it;
    }
    sessions_.erase(oldest);
  }
  sessions_[KeyOf(session.id)] = Entry{session.csrf, now + kIdle};
  return session;
}

std::optional<std::string> SessionTable::Touch(std::string const& id,
                                               Clock::time_point now) {
  std::string key = KeyOf(id);
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = sessions_.find(key);
  if (found == sessions_.end()) return std::nullopt;
  if (found->second.expires <= now) {
    sessions_.erase(found);
    return std::nullopt;
  }
  // The hour starts again on each use: a session made at minute 0 and touched at minute 59 lasts
  // until minute 119.
  found->second.expires = now + kIdle;
  return found->second.csrf;
}

void SessionTable::Remove(std::string const& id) {
  std::string key = KeyOf(id);
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_.erase(key);
}

}  // namespace nivo::host
