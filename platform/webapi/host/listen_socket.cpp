/*
 * Turns an IP literal and a port into a bound, listening, non-blocking descriptor with exactly one
 * owner. Open builds the socket address, then creates, configures, binds and listens in that
 * order, and returns the owner by move. A failure at any of these steps becomes a message naming
 * the address and port.
 */
#include "listen_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "errno_status.h"

namespace nivo::host {
namespace {

std::string Where(std::string const& address, uint16_t port) {
  // Only IPv6 literals contain a colon; the brackets keep the address apart from the port that
  // follows.
  bool const v6 = address.find(':') != std::string::npos;
  return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

Status BindFailure(std::string const& where, int error) {
  switch (error) {
    case EADDRINUSE:
      return Status::Error("cannot listen on " + where +
                           ": the port is in use by another program (is "
                           "another nivo-webapi running?)");
    case EACCES:
      return Status::Error("cannot listen on " + where +
                           ": permission denied (ports below 1024 need root "
                           "or CAP_NET_BIND_SERVICE)");
    case EADDRNOTAVAIL:
      return Status::Error("cannot listen on " + where +
                           ": the address is not one of this machine's");
    default:
      return PosixError("cannot listen on " + where, error);
  }
}

}  // namespace

Result<ListenSocket> ListenSocket::Open(std::string const& address,
                                        uint16_t port) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  // inet_pton accepts numeric literals only and does no name lookup, so a host name ends in the
  // error below.
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    family = v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    family = v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
  } else {
    return Status::Error("not an IP address: " + address);
  }
  // The owner holds the descriptor from its creation, so every early return below closes it.
  ListenSocket socket_owner;
  socket_owner.fd_ =
      socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (socket_owner.fd_ < 0)
    return PosixError("cannot make a socket for " + Where(address, port),
                      errno);
  int const on = 1;
  // Lets a restarted host bind while connections of the previous run are still in TIME_WAIT.
  setsockopt(socket_owner.fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (family == AF_INET6) {
    // Keeps an IPv6 wildcard socket from also claiming the IPv4 port, whatever the system default
    // is.
    setsockopt(socket_owner.fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  if (bind(socket_owner.fd_, reinterpret_cast<sockaddr*>(&storage), length) !=
      0)
    return BindFailure(Where(address, port), errno);
  // listen can report EADDRINUSE as well, hence the same messages as for bind.
  if (listen(socket_owner.fd_, SOMAXCONN) != 0)
    return BindFailure(Where(address, port), errno);
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  // With port 0 the kernel picks the port at bind, so the real number is read back; if that fails,
  // port() stays 0.
  if (getsockname(socket_owner.fd_, reinterpret_cast<sockaddr*>(&bound),
                  &bound_length) == 0) {
    socket_owner.port_ = ntohs(
        family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                          : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  }
  return socket_owner;
}

ListenSocket::~ListenSocket() {
  if (fd_ >= 0) close(fd_);
}

// The source is left with -1, which its destructor skips, so the descriptor is closed once.
ListenSocket::ListenSocket(ListenSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

ListenSocket& ListenSocket::operator=(ListenSocket&& other) noexcept {
  // Without this check a self-move would close the descriptor it is about to keep.
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
  }
  return *this;
}

}  // namespace nivo::host
