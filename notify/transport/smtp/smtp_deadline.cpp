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
  DeadlineWatcher::Get().Remove(this);
  // libcurl closes every socket it opened; anything left is closed here.
  for (curl_socket_t socket : sockets_) close(socket);
}

void SocketDeadline::Attach(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, &CloseSocket);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, this);
}

void SocketDeadline::WatchGreeting(std::chrono::milliseconds window) {
  std::lock_guard<std::mutex> lock(mutex_);
  greeting_window_ = window;
}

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
    deadline_ = std::chrono::steady_clock::now() + left_after_reply_;
    wake = deadline_;
  }
  DeadlineWatcher::Get().WakeBy(this, wake);
}

curl_socket_t SocketDeadline::OpenSocket(void* self, curlsocktype,
                                         curl_sockaddr* address) {
  auto* deadline = static_cast<SocketDeadline*>(self);
  if (deadline->expired() || deadline->no_greeting()) return CURL_SOCKET_BAD;
  if (deadline->loopback_only_ && !IsLoopbackAddress(&address->addr)) {
    deadline->left_loopback_ = true;
    return CURL_SOCKET_BAD;
  }
  curl_socket_t socket = ::socket(
      address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (socket == CURL_SOCKET_BAD) return socket;
  std::optional<std::chrono::steady_clock::time_point> greeting_by;
  {
    std::lock_guard<std::mutex> lock(deadline->mutex_);
    // A limit that passed meanwhile shut down only the older sockets.
    if (deadline->expired() || deadline->no_greeting()) {
      close(socket);
      return CURL_SOCKET_BAD;
    }
    deadline->sockets_.push_back(socket);
    if (deadline->greeting_window_.count() > 0 &&
        !deadline->greeting_deadline_) {
      deadline->greeting_deadline_ =
          std::chrono::steady_clock::now() + deadline->greeting_window_;
      greeting_by = deadline->greeting_deadline_;
    }
  }
  // Outside our lock: the watcher's comes first.
  if (greeting_by) DeadlineWatcher::Get().WakeBy(deadline, *greeting_by);
  return socket;
}

int SocketDeadline::CloseSocket(void* self, curl_socket_t socket) {
  auto* deadline = static_cast<SocketDeadline*>(self);
  // Closing under the lock: the watcher never shuts down a number that has
  // already been reused for another file.
  std::lock_guard<std::mutex> lock(deadline->mutex_);
  auto& open = deadline->sockets_;
  open.erase(std::remove(open.begin(), open.end(), socket), open.end());
  return close(socket);
}

std::optional<std::chrono::steady_clock::time_point> SocketDeadline::OnDue(
    std::chrono::steady_clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (now >= deadline_) {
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
  return watching ? std::min(deadline_, *greeting_deadline_) : deadline_;
}

void SocketDeadline::ShutdownAll() {
  for (curl_socket_t socket : sockets_) shutdown(socket, SHUT_RDWR);
}

}  // namespace nivo::syslib
