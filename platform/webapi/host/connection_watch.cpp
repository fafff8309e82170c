/*
 * Tracks open connections by phase and closes those that wait too long or stand in the way of new
 * ones. Server events move an entry between the waiting and receiving lists, and Sweep closes from
 * their fronts. Public calls take the mutex; Enter, Leave and Close expect it to be held already.
 * An entry closed by the watch stays allocated until the server calls Closed(), so its pointer
 * remains valid for late events.
 */
#include "connection_watch.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <iterator>
#include <utility>

namespace nivo::host {

class ConnectionWatch::Entry {
 public:
  Entry(int fd, uint64_t identity) : fd(fd), identity(identity) {}
  int const fd;
  uint64_t const identity;
  // Busy means in neither list, so the first Enter() has nothing to erase.
  Phase phase = Phase::kBusy;
  Clock::time_point since;
  std::list<Entry*>::iterator position;  // in the phase's list, if any
  std::list<Entry>::iterator self;       // in entries_
};

uint64_t SocketIdentity(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return 0;
  return static_cast<uint64_t>(st.st_ino);
}

// Identity 0 stands for unknown and matches nothing, so such a socket is left alone.
void ShutdownSocket(int fd, uint64_t identity) {
  if (identity != 0 && SocketIdentity(fd) == identity) shutdown(fd, SHUT_RDWR);
}

ConnectionWatch::ConnectionWatch(Limits limits, Closer close_socket)
    : limits_(limits),
      close_socket_(close_socket ? std::move(close_socket) : ShutdownSocket) {}

ConnectionWatch::~ConnectionWatch() = default;

void ConnectionWatch::Enter(Entry* entry, Phase phase, Clock::time_point now) {
  Leave(entry);
  entry->phase = phase;
  entry->since = now;
  if (phase == Phase::kWaiting) {
    // Appending keeps the list ordered by entry time, provided callers pass times that do not run
    // backwards.
    entry->position = waiting_.insert(waiting_.end(), entry);
  } else if (phase == Phase::kReceiving) {
    entry->position = receiving_.insert(receiving_.end(), entry);
  }
}

void ConnectionWatch::Leave(Entry* entry) {
  if (entry->phase == Phase::kWaiting) waiting_.erase(entry->position);
  if (entry->phase == Phase::kReceiving) receiving_.erase(entry->position);
  entry->phase = Phase::kBusy;
}

void ConnectionWatch::Close(Entry* entry) {
  Leave(entry);
  entry->phase = Phase::kClosing;
  // Counted out now, not at Closed(), so the eviction loop in Opened() sees its progress.
  --open_;
  close_socket_(entry->fd, entry->identity);
}

ConnectionWatch::Entry* ConnectionWatch::Opened(int fd, uint64_t identity,
                                                Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  Entry* entry = &entries_.emplace_back(fd, identity);
  entry->self = std::prev(entries_.end());
  ++open_;
  // The new entry is counted but not yet listed, so it cannot evict itself. With a limit of 960
  // and 959 open, it makes 960 and one waiting connection is closed. If none is waiting, the new
  // one is admitted over the limit.
  while (open_ >= limits_.soft_limit && !waiting_.empty()) {
    Close(waiting_.front());
    ++evicted_;
  }
  Enter(entry, Phase::kWaiting, now);
  return entry;
}

void ConnectionWatch::HeadReceived(Entry* entry, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (entry->phase != Phase::kClosing) Enter(entry, Phase::kReceiving, now);
}

void ConnectionWatch::BodyReceived(Entry* entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (entry->phase != Phase::kClosing) Leave(entry);
}

void ConnectionWatch::Answered(Entry* entry, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (entry->phase != Phase::kClosing) Enter(entry, Phase::kWaiting, now);
}

void ConnectionWatch::Closed(Entry* entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A connection the watch closed was already taken out of its list and the count.
  if (entry->phase != Phase::kClosing) {
    Leave(entry);
    --open_;
  }
  entries_.erase(entry->self);
}

void ConnectionWatch::Sweep(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The front is the oldest, so the loop can stop at the first entry still within its time.
  while (!waiting_.empty() &&
         now - waiting_.front()->since >= limits_.head_timeout) {
    Close(waiting_.front());
    ++expired_;
  }
  while (!receiving_.empty() &&
         now - receiving_.front()->since >= limits_.body_timeout) {
    Close(receiving_.front());
    ++expired_;
  }
}

size_t ConnectionWatch::open() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}

size_t ConnectionWatch::evicted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return evicted_;
}

size_t ConnectionWatch::expired() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return expired_;
}

}  // namespace nivo::host
