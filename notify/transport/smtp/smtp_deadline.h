// A hard time limit for one libcurl transfer.
//
// libcurl's own CURLOPT_TIMEOUT does not cover every wait of an SMTP
// transfer: the reply to the end of DATA and the reply to QUIT are awaited
// afterwards, each for up to the server response timeout. A SocketDeadline
// owns the transfer's sockets (through libcurl's open and close socket
// callbacks) and, when the limit passes, shuts them down from the process's
// deadline watcher (deadline_watcher.h), which ends every wait at once.
//
// The wait for the server's reply to the end of the message's data has a
// limit of its own (BeginFinalReplyWait): a relay may take minutes to
// accept a message, and one given up on too soon would get it again.
//
// It also watches for the server's greeting when asked (WatchGreeting), and
// can keep a transfer on loopback addresses (RestrictToLoopback).
//
// The sockets belong to a CurlSockets: the deadline's own for a handle used
// once, or a session's (smtp_connection.h), which outlives each transfer's
// deadline because libcurl keeps the connection open for the next message.
#ifndef NIVO_SYSLIB_SMTP_DEADLINE_H_
#define NIVO_SYSLIB_SMTP_DEADLINE_H_

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "transport/smtp/deadline_watcher.h"

namespace nivo::syslib {

class SocketDeadline;

// The sockets libcurl opened for one easy handle, through its open and close
// socket callbacks; what is left open is closed with it. While a transfer
// runs, its SocketDeadline decides whether a socket may be opened.
// REQUIRES: it outlives the easy handle it is attached to.
class CurlSockets {
 public:
  CurlSockets() = default;
  ~CurlSockets();
  CurlSockets(CurlSockets const&) = delete;
  CurlSockets& operator=(CurlSockets const&) = delete;

  // Makes libcurl open and close `curl`'s sockets through this object, and
  // `deadline` (nullptr: none) the judge of new ones until the next call.
  void Attach(CURL* curl, SocketDeadline* deadline);
  // Ends every wait on the open sockets at once.
  void ShutdownAll();
  // `deadline` ends: it judges no socket any more.
  void Forget(SocketDeadline const* deadline);

 private:
  static curl_socket_t OpenSocket(void* self, curlsocktype purpose,
                                  curl_sockaddr* address);
  static int CloseSocket(void* self, curl_socket_t socket);

  std::mutex mutex_;
  std::vector<curl_socket_t> sockets_;  // open, guarded by mutex_
  SocketDeadline* deadline_ = nullptr;  // guarded by mutex_
};

class SocketDeadline final : private DeadlineWatcher::Client {
 public:
  // Starts watching; the limit runs from now. Throws std::system_error when
  // the watcher's thread cannot be started.
  explicit SocketDeadline(std::chrono::milliseconds limit);
  // Stops watching. REQUIRES: the easy handle it is attached to has been
  // cleaned up (libcurl may close a socket as late as that).
  ~SocketDeadline();

  SocketDeadline(SocketDeadline const&) = delete;
  SocketDeadline& operator=(SocketDeadline const&) = delete;

  // Makes libcurl open and close the handle's sockets through this object's
  // own CurlSockets.
  void Attach(CURL* curl);
  // The same through `sockets`, which keeps them after this deadline ends.
  // REQUIRES: `sockets` outlives this object.
  void AttachShared(CURL* curl, CurlSockets* sockets);

  // True once the limit passed while the transfer ran.
  bool expired() const { return expired_.load(); }

  // The whole message has been handed over: the server's reply to it must
  // come within `limit` from now, and that wait is not counted in the
  // transfer's own limit, which runs on with what was left of it once a
  // reply comes (OnReply). Only the first call counts.
  void BeginFinalReplyWait(std::chrono::milliseconds limit);
  // True when the limit passed during that wait (expired() is then true).
  bool final_reply_expired() const { return final_reply_expired_.load(); }

  // The server said something (its greeting, or any reply); called from the
  // debug callback.
  void OnReply();

  // Ends the transfer when no byte of a reply (OnReply) came within
  // `window` of opening its first socket. Call before the transfer.
  void WatchGreeting(std::chrono::milliseconds window);
  // True when WatchGreeting ended the transfer.
  bool no_greeting() const { return no_greeting_.load(); }

  // Refuses to open a socket to an address that is not a loopback address.
  // Call before the transfer.
  void RestrictToLoopback() { loopback_only_ = true; }
  // True when a socket was refused that way.
  bool left_loopback() const { return left_loopback_.load(); }

 private:
  friend class CurlSockets;
  // Whether a socket to `address` may be opened now (CurlSockets).
  bool MayOpen(curl_sockaddr const* address);
  // A socket was opened: the greeting watch starts with the first one.
  void Opened();
  // Ends the transfer when a limit passed; see DeadlineWatcher::Client.
  std::optional<std::chrono::steady_clock::time_point> OnDue(
      std::chrono::steady_clock::time_point now) override;
  void ShutdownAll();

  CurlSockets own_sockets_;
  CurlSockets* sockets_ = &own_sockets_;  // set before the transfer

  std::mutex mutex_;
  // When the transfer ends, guarded by mutex_: its own limit, or the end of
  // the final reply's wait while `final_wait_`; `left_after_reply_` is what
  // was left of its own limit when that wait began.
  std::chrono::steady_clock::time_point deadline_;
  bool final_wait_begun_ = false;
  bool final_wait_ = false;
  std::chrono::steady_clock::duration left_after_reply_{};
  // Greeting watch, guarded by mutex_: the window (0: not watched), when it
  // ends (set on the first socket) and whether the server spoke.
  std::chrono::milliseconds greeting_window_{0};
  std::optional<std::chrono::steady_clock::time_point> greeting_deadline_;
  bool greeted_ = false;
  bool loopback_only_ = false;
  std::atomic<bool> expired_{false};
  std::atomic<bool> final_reply_expired_{false};
  std::atomic<bool> no_greeting_{false};
  std::atomic<bool> left_loopback_{false};
};

}  // namespace nivo::syslib

#endif  // NIVO_SYSLIB_SMTP_DEADLINE_H_
