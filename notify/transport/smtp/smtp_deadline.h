// A hard time limit for one libcurl transfer.
//
// libcurl's own CURLOPT_TIMEOUT does not cover every wait of an SMTP
// transfer: the reply to the end of DATA and the reply to QUIT are awaited
// afterwards, each for up to the server response timeout. A SocketDeadline
// owns the transfer's sockets (through libcurl's open and close socket
// callbacks) and, when the limit passes, shuts them down from the process's
// deadline watcher (deadline_watcher.h), which ends every wait at once.
//
// It also watches for the server's greeting when asked (WatchGreeting), and
// can keep a transfer on loopback addresses (RestrictToLoopback).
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

  // Makes libcurl open and close the handle's sockets through this object.
  void Attach(CURL* curl);

  // True once the limit passed while the transfer ran.
  bool expired() const { return expired_.load(); }

  // Ends the transfer when no byte of a reply (OnGreeting) came within
  // `window` of opening its first socket. Call before the transfer.
  void WatchGreeting(std::chrono::milliseconds window);
  // The server said something; called from the debug callback.
  void OnGreeting();
  // True when WatchGreeting ended the transfer.
  bool no_greeting() const { return no_greeting_.load(); }

  // Refuses to open a socket to an address that is not a loopback address.
  // Call before the transfer.
  void RestrictToLoopback() { loopback_only_ = true; }
  // True when a socket was refused that way.
  bool left_loopback() const { return left_loopback_.load(); }

 private:
  static curl_socket_t OpenSocket(void* self, curlsocktype purpose,
                                  curl_sockaddr* address);
  static int CloseSocket(void* self, curl_socket_t socket);
  // Ends the transfer when a limit passed; see DeadlineWatcher::Client.
  std::optional<std::chrono::steady_clock::time_point> OnDue(
      std::chrono::steady_clock::time_point now) override;
  void ShutdownAll();  // REQUIRES: mutex_ held

  std::chrono::steady_clock::time_point const deadline_;
  std::mutex mutex_;
  std::vector<curl_socket_t> sockets_;  // open, guarded by mutex_
  // Greeting watch, guarded by mutex_: the window (0: not watched), when it
  // ends (set on the first socket) and whether the server spoke.
  std::chrono::milliseconds greeting_window_{0};
  std::optional<std::chrono::steady_clock::time_point> greeting_deadline_;
  bool greeted_ = false;
  bool loopback_only_ = false;
  std::atomic<bool> expired_{false};
  std::atomic<bool> no_greeting_{false};
  std::atomic<bool> left_loopback_{false};
};

}  // namespace nivo::syslib

#endif  // NIVO_SYSLIB_SMTP_DEADLINE_H_
