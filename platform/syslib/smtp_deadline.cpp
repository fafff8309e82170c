/*
 * Puts a time limit on a curl transfer by shutting its sockets down from a watchdog thread. Attach
 * routes curl's opening and closing of sockets through this object, which lists the open ones
 * under mutex_. The object must outlive the transfer, because curl keeps a pointer to it.
 */
#include "smtp_deadline.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "smtp_route.h"

namespace nivo::syslib {

SocketDeadline::SocketDeadline(std::chrono::milliseconds limit) {
  auto const deadline = std::chrono::steady_clock::now() + limit;
  watchdog_ = std::thread([this, deadline] { Watch(deadline); });
}

SocketDeadline::~SocketDeadline() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  watchdog_.join();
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

// The watchdog is not woken: it wakes at the greeting deadline, finds greeted_ set and sleeps on
// until the overall deadline.
void SocketDeadline::OnGreeting() {
  std::lock_guard<std::mutex> lock(mutex_);
  greeted_ = true;
}

curl_socket_t SocketDeadline::OpenSocket(void* self, curlsocktype,
                                         curl_sockaddr* address) {
  auto* deadline = static_cast<SocketDeadline*>(self);
  // Without this check curl could go on to another address after the time has run out.
  if (deadline->expired() || deadline->no_greeting()) return CURL_SOCKET_BAD;
  if (deadline->loopback_only_ && !IsLoopbackAddress(&address->addr)) {
    deadline->left_loopback_ = true;
    return CURL_SOCKET_BAD;
  }
  curl_socket_t socket = ::socket(
      address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (socket == CURL_SOCKET_BAD) return socket;
  std::lock_guard<std::mutex> lock(deadline->mutex_);
  deadline->sockets_.push_back(socket);
  // Only the first socket starts the window. With a window of 5 seconds and sockets opened at
  // seconds 2 and 4, the greeting is due at second 7.
  if (deadline->greeting_window_.count() > 0 && !deadline->greeting_deadline_) {
    deadline->greeting_deadline_ =
        std::chrono::steady_clock::now() + deadline->greeting_window_;
    // The watchdog may be asleep until the overall deadline and has to work out the earlier one.
    deadline->wake_.notify_all();
  }
  return socket;
}

int SocketDeadline::CloseSocket(void* self, curl_socket_t socket) {
  auto* deadline = static_cast<SocketDeadline*>(self);
  // Closing under the lock: the watchdog never shuts down a number that
  // has already been reused for another file.
  std::lock_guard<std::mutex> lock(deadline->mutex_);
  auto& open = deadline->sockets_;
  open.erase(std::remove(open.begin(), open.end(), socket), open.end());
  return close(socket);
}

void SocketDeadline::Watch(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    auto until = deadline;
    bool const watching = greeting_deadline_.has_value() && !greeted_;
    if (watching) until = std::min(until, *greeting_deadline_);
    // A wake-up may come early or without cause, so the flags and the clock are read again
    // afterwards.
    wake_.wait_until(lock, until);
    if (stopping_) return;
    auto const now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      expired_ = true;
      ShutdownAll();
      return;
    }
    if (greeting_deadline_ && !greeted_ && now >= *greeting_deadline_) {
      no_greeting_ = true;
      ShutdownAll();
      return;
    }
  }
}

void SocketDeadline::ShutdownAll() {
  // Shutting down ends blocked reads and writes but keeps the descriptor taken; closing it stays
  // with CloseSocket.
  for (curl_socket_t socket : sockets_) shutdown(socket, SHUT_RDWR);
}

}  // namespace nivo::syslib
