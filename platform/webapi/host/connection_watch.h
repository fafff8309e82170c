// What keeps the front door open when clients hold connections without
// using them.
//
// Every open connection is in one of three phases:
//   waiting    no complete request head yet (new, or idle after an answer);
//   receiving  head complete, body still arriving;
//   busy       the request is complete and being answered.
// A waiting connection must complete its head within `head_timeout` of
// entering the phase, a receiving one its body within `body_timeout` of its
// head: a client that trickles bytes cannot outlast either deadline, unlike
// an idle timeout that every byte restarts. And when a new connection would
// bring the open ones to `soft_limit`, the waiting connections that have
// waited longest are closed first, so that a fresh client still gets in
// while the slots are held by clients that never send a request. Busy
// connections are never closed here.
//
// Closing means shutting the socket down (see CloseSocket): the server's
// own thread of the connection sees the end and releases it; until Closed()
// the entry stays known but no longer counts as open. Thread-safe.
#ifndef NIVO_WEBAPI_HOST_CONNECTION_WATCH_H_
#define NIVO_WEBAPI_HOST_CONNECTION_WATCH_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

namespace nivo::host {

class ConnectionWatch {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    size_t soft_limit = 960;
    Clock::duration head_timeout = std::chrono::seconds(10);
    Clock::duration body_timeout = std::chrono::seconds(30);
  };
  class Entry;

  // `close_socket(fd, identity)` is called with the watch's lock held; by
  // default it is ShutdownSocket.
  using Closer = std::function<void(int fd, uint64_t identity)>;
  explicit ConnectionWatch(Limits limits, Closer close_socket = nullptr);
  ~ConnectionWatch();
  ConnectionWatch(ConnectionWatch const&) = delete;
  ConnectionWatch& operator=(ConnectionWatch const&) = delete;

  // A new connection on socket `fd` (`identity`: see SocketIdentity),
  // waiting for its head. Closes the longest-waiting connections first when
  // the open ones reach the soft limit (the new one included).
  Entry* Opened(int fd, uint64_t identity, Clock::time_point now);
  void HeadReceived(Entry* entry, Clock::time_point now);
  void BodyReceived(Entry* entry);
  // The answer is done: the connection waits for its next head.
  void Answered(Entry* entry, Clock::time_point now);
  // The server released the connection; `entry` is freed.
  void Closed(Entry* entry);
  // Closes every connection past its deadline.
  void Sweep(Clock::time_point now);

  size_t open() const;     // not closed by the watch
  size_t evicted() const;  // closed for the limit, over the watch's life
  size_t expired() const;  // closed for a deadline, over the watch's life

 private:
  enum class Phase { kWaiting, kReceiving, kBusy, kClosing };
  void Enter(Entry* entry, Phase phase, Clock::time_point now);
  void Leave(Entry* entry);
  void Close(Entry* entry);

  Limits const limits_;
  Closer const close_socket_;
  mutable std::mutex mutex_;
  // Each list holds its phase's entries in the order they entered it, so the
  // front is always the one that has been in the phase longest.
  std::list<Entry*> waiting_;
  std::list<Entry*> receiving_;
  std::list<Entry> entries_;  // every entry not yet Closed(), owned here
  size_t open_ = 0;
  size_t evicted_ = 0;
  size_t expired_ = 0;
};

// What tells the socket behind `fd` from any later file on the same
// descriptor number (its inode number; 0 when unknown).
uint64_t SocketIdentity(int fd);

// shutdown(fd, SHUT_RDWR) when `fd` still is the socket of `identity`: ends
// the connection for both peers without closing the descriptor, which stays
// the server's to close. (The server reports a close before it closes the
// descriptor, so the check is a second line of defence.)
void ShutdownSocket(int fd, uint64_t identity);

}  // namespace nivo::host

#endif  // NIVO_WEBAPI_HOST_CONNECTION_WATCH_H_
