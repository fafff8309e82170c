// The host's listening socket, made before the HTTP daemon: so that a port
// in use, a port that needs privileges and an address that is not this
// machine's are each told as such, and so that a reload (SIGHUP) hands the
// same socket to the daemon that follows, without a moment of refusals.
#ifndef NIVO_WEBAPI_HOST_LISTEN_SOCKET_H_
#define NIVO_WEBAPI_HOST_LISTEN_SOCKET_H_

#include <cstdint>
#include <string>

#include "status.h"

namespace nivo::host {

class ListenSocket {
 public:
  // Bound to `address` (an IPv4 or IPv6 literal) and `port` (0: any free
  // one) and listening.
  static Result<ListenSocket> Open(std::string const& address, uint16_t port);

  ListenSocket() = default;
  ~ListenSocket();
  ListenSocket(ListenSocket&& other) noexcept;
  ListenSocket& operator=(ListenSocket&& other) noexcept;
  ListenSocket(ListenSocket const&) = delete;
  ListenSocket& operator=(ListenSocket const&) = delete;

  int fd() const { return fd_; }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace nivo::host

#endif  // NIVO_WEBAPI_HOST_LISTEN_SOCKET_H_
