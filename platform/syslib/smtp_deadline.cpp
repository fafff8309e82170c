#include "smtp_deadline.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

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

curl_socket_t SocketDeadline::OpenSocket(void* self, curlsocktype,
                                         curl_sockaddr* address) {
  auto* deadline = static_cast<SocketDeadline*>(self);
  if (deadline->expired()) return CURL_SOCKET_BAD;
  curl_socket_t socket = ::socket(
      address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (socket == CURL_SOCKET_BAD) return socket;
  std::lock_guard<std::mutex> lock(deadline->mutex_);
  deadline->sockets_.push_back(socket);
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
  if (wake_.wait_until(lock, deadline, [this] { return stopping_; })) return;
  expired_ = true;
  for (curl_socket_t socket : sockets_) shutdown(socket, SHUT_RDWR);
}

}  // namespace nivo::syslib
