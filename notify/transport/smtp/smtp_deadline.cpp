/*
 * Enforces time limits on a libcurl transfer by shutting down its sockets from the watcher's
 * thread, which ends a blocked read or write. CurlSockets supplies libcurl's open and close
 * callbacks and keeps the list of open sockets; SocketDeadline holds the limits and is asked
 * before each socket is opened. When a limit passes, OnDue sets a flag and then shuts the listed
 * sockets down. Locks are taken in the order watcher, deadline, sockets, so calls to the watcher
 * are made with neither of the other two held.
 */
#include "transport/smtp/smtp_deadline.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "transport/smtp/smtp_route.h"

namespace nivo::syslib {

SocketDeadline::SocketDeadline(std::chrono::milliseconds limit)
    : deadline_(std::chrono::steady_clock::now() + limit) {
  DeadlineWatcher::Get().Add(this, deadline_);
}

SocketDeadline::~SocketDeadline() {
  // Remove comes first: once it returns, OnDue can no longer run and use sockets_. Forget then
  // clears the pointer that shared sockets, which may outlive this deadline, still hold.
  DeadlineWatcher::Get().Remove(this);
  sockets_->Forget(this);
}

void SocketDeadline::Attach(CURL* curl) { AttachShared(curl, &own_sockets_); }

void SocketDeadline::AttachShared(CURL* curl, CurlSockets* sockets) {
  sockets_ = sockets;
  sockets->Attach(curl, this);
}

CurlSockets::~CurlSockets() {
  // libcurl closes every socket it opened; anything left is closed here.
  for (curl_socket_t socket : sockets_) close(socket);
}

// A null deadline leaves the callbacks in place but unlimited, so a kept connection can still
// close its sockets through CloseSocket after its transfer has ended.
void CurlSockets::Attach(CURL* curl, SocketDeadline* deadline) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    deadline_ = deadline;
  }
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, &CloseSocket);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, this);
}

void CurlSockets::Forget(SocketDeadline const* deadline) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Shared sockets may already serve a later transfer's deadline, which must stay attached.
  if (deadline_ == deadline) deadline_ = nullptr;
}

void CurlSockets::ShutdownAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only shuts down, never closes: libcurl still owns the descriptors and gives them back through
  // CloseSocket.
  for (curl_socket_t socket : sockets_) shutdown(socket, SHUT_RDWR);
}

curl_socket_t CurlSockets::OpenSocket(void* self, curlsocktype,
                                      curl_sockaddr* address) {
  auto* sockets = static_cast<CurlSockets*>(self);
  SocketDeadline* deadline = nullptr;
  {
    std::lock_guard<std::mutex> lock(sockets->mutex_);
    // Copied out so that the deadline's methods run without this lock. OnDue takes the deadline's
    // lock before this one, and the opposite order here could deadlock.
    deadline = sockets->deadline_;
  }
  // Only a transfer opens sockets, and its deadline lives until it ends.
  if (deadline != nullptr && !deadline->MayOpen(address))
    return CURL_SOCKET_BAD;
  curl_socket_t socket = ::socket(
      address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (socket == CURL_SOCKET_BAD) return socket;
  {
    std::lock_guard<std::mutex> lock(sockets->mutex_);
    sockets->sockets_.push_back(socket);
  }
  if (deadline != nullptr) {
    // A limit that passed meanwhile shut down only the older sockets: the
    // flag is set before they are shut down, so one of the two sees this.
    if (deadline->expired() || deadline->no_greeting())
      shutdown(socket, SHUT_RDWR);
    deadline->Opened();
  }
  return socket;
}

int CurlSockets::CloseSocket(void* self, curl_socket_t socket) {
  auto* sockets = static_cast<CurlSockets*>(self);
  // Closing under the lock: a shutdown never reaches a number that has
  // already been reused for another file.
  std::lock_guard<std::mutex> lock(sockets->mutex_);
  auto& open = sockets->sockets_;
  open.erase(std::remove(open.begin(), open.end(), socket), open.end());
  return close(socket);
}

bool SocketDeadline::MayOpen(curl_sockaddr const* address) {
  if (expired() || no_greeting()) return false;
  if (loopback_only_ && !IsLoopbackAddress(&address->addr)) {
    // Remembers that the refusal was due to the address, not to a time limit.
    left_loopback_ = true;
    return false;
  }
  return true;
}

void SocketDeadline::Opened() {
  std::optional<std::chrono::steady_clock::time_point> greeting_by;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the first socket starts the greeting clock; further sockets of the same transfer do not
    // extend it.
    if (greeting_window_.count() > 0 && !greeting_deadline_) {
      greeting_deadline_ = std::chrono::steady_clock::now() + greeting_window_;
      greeting_by = greeting_deadline_;
    }
  }
  // Outside our lock: the watcher's comes first.
  if (greeting_by) DeadlineWatcher::Get().WakeBy(this, *greeting_by);
}

void SocketDeadline::WatchGreeting(std::chrono::milliseconds window) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Starts no clock by itself: Opened does that when a socket is opened. A window of zero means no
  // greeting limit.
  greeting_window_ = window;
}

// Swaps the overall limit for a separate one while the final reply is awaited, once per deadline.
// With 60 s allowed, 20 s used and a `limit` of 600 s, 40 s are set aside and the deadline moves
// to 600 s from now.
void SocketDeadline::BeginFinalReplyWait(std::chrono::milliseconds limit) {
  std::chrono::steady_clock::time_point wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (final_wait_begun_ || expired_) return;
    auto const now = std::chrono::steady_clock::now();
    left_after_reply_ =
        std::max(std::chrono::steady_clock::duration::zero(), deadline_ - now);
    deadline_ = now + limit;
    final_wait_begun_ = true;
    final_wait_ = true;
    wake = deadline_;
  }
  // Outside our lock: the watcher's comes first.
  DeadlineWatcher::Get().WakeBy(this, wake);
}

void SocketDeadline::OnReply() {
  std::chrono::steady_clock::time_point wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    greeted_ = true;
    if (!final_wait_) return;
    final_wait_ = false;
    // Resumes the time set aside: in the example above, 40 s from this reply, however long the
    // wait took.
    deadline_ = std::chrono::steady_clock::now() + left_after_reply_;
    wake = deadline_;
  }
  DeadlineWatcher::Get().WakeBy(this, wake);
}

std::optional<std::chrono::steady_clock::time_point> SocketDeadline::OnDue(
    std::chrono::steady_clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (now >= deadline_) {
    // Read before anything resets it, this tells a final reply that never came from an overrun of
    // the overall limit.
    final_reply_expired_ = final_wait_;
    expired_ = true;
    ShutdownAll();
    return std::nullopt;
  }
  bool const watching = greeting_deadline_.has_value() && !greeted_;
  if (watching && now >= *greeting_deadline_) {
    no_greeting_ = true;
    ShutdownAll();
    return std::nullopt;
  }
  // A wake at an outdated, earlier time lands here and simply hands the watcher the current limit.
  return watching ? std::min(deadline_, *greeting_deadline_) : deadline_;
}

void SocketDeadline::ShutdownAll() { sockets_->ShutdownAll(); }

}  // namespace nivo::syslib
