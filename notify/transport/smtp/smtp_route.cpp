#include "transport/smtp/smtp_route.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "error_codes.h"
#include "message/mail_name.h"
#include "unique_fd.h"

namespace nivo::syslib {
namespace {

struct AddressList {
  std::vector<sockaddr_storage> addresses;
  int error = 0;  // getaddrinfo's
};

// One lookup, shared with a thread that may outlive the caller's wait.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done_signal;
  bool done = false;
  AddressList result;
};

// `numeric_only`: AI_NUMERICHOST, which answers at once (EAI_NONAME for a
// name) and never asks a name server.
AddressList Resolve(std::string const& server, int port, bool numeric_only) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (numeric_only) hints.ai_flags = AI_NUMERICHOST;
  // No AI_ADDRCONFIG: on a machine with loopback only it hides even
  // "localhost"; an address without a route is skipped below instead.
  addrinfo* found = nullptr;
  std::string const service = std::to_string(port);
  AddressList list;
  list.error = getaddrinfo(server.c_str(), service.c_str(), &hints, &found);
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage address{};
    std::memcpy(&address, a->ai_addr, a->ai_addrlen);
    list.addresses.push_back(address);
  }
  if (found != nullptr) freeaddrinfo(found);
  return list;
}

// Resolves on a thread of its own, so that a stuck name server costs the
// caller no more than `timeout`; nullopt when it ran out.
std::optional<AddressList> ResolveWithin(std::string const& server, int port,
                                         std::chrono::seconds timeout) {
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, server, port] {
    AddressList result = Resolve(server, port, false);
    std::lock_guard<std::mutex> lock(lookup->mutex);
    lookup->result = std::move(result);
    lookup->done = true;
    lookup->done_signal.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(lookup->mutex);
  if (!lookup->done_signal.wait_for(lock, timeout,
                                    [&] { return lookup->done; }))
    return std::nullopt;
  return lookup->result;
}

socklen_t LengthOf(sockaddr_storage const& address) {
  return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6)
                                       : sizeof(sockaddr_in);
}

std::string ProbeLocalLiteral(sockaddr_storage const& server) {
  socklen_t const length = LengthOf(server);
  UniqueFd probe(socket(server.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!probe.valid()) return "";
  // A datagram socket's connect only picks the route; nothing is sent.
  if (connect(probe.get(), reinterpret_cast<sockaddr const*>(&server),
              length) != 0)
    return "";
  sockaddr_storage local{};
  socklen_t local_length = sizeof local;
  if (getsockname(probe.get(), reinterpret_cast<sockaddr*>(&local),
                  &local_length) != 0)
    return "";
  return AddressLiteral(reinterpret_cast<sockaddr const*>(&local));
}

// ProbeLocalLiteral, with the last answer kept for a second: sends in a
// row to one server ask the kernel once, and a changed route or address is
// still seen within a second. "" (no route) is not kept.
std::string LocalLiteral(sockaddr_storage const& server) {
  constexpr auto kKeep = std::chrono::seconds(1);
  static std::mutex mutex;
  static sockaddr_storage cached_server{};
  static std::string cached_literal;
  static std::chrono::steady_clock::time_point cached_at;

  auto const now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!cached_literal.empty() && now - cached_at < kKeep &&
        cached_server.ss_family == server.ss_family &&
        std::memcmp(&cached_server, &server, LengthOf(server)) == 0)
      return cached_literal;
  }
  std::string literal = ProbeLocalLiteral(server);
  if (literal.empty()) return literal;
  std::lock_guard<std::mutex> lock(mutex);
  cached_server = server;
  cached_literal = literal;
  cached_at = now;
  return literal;
}

}  // namespace

bool IsLoopbackAddress(sockaddr const* address) {
  if (address->sa_family == AF_INET) {
    auto const* in = reinterpret_cast<sockaddr_in const*>(address);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6) {
    auto const* in6 = reinterpret_cast<sockaddr_in6 const*>(address);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) &&
           in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

std::string AddressLiteral(sockaddr const* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    auto const* in = reinterpret_cast<sockaddr_in const*>(address);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr)
      return "";
    return std::string("[") + text + "]";
  }
  if (address->sa_family == AF_INET6) {
    auto const* in6 = reinterpret_cast<sockaddr_in6 const*>(address);
    if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) == nullptr)
      return "";
    return std::string("[IPv6:") + text + "]";
  }
  return "";
}

Result<ServerRoute> ResolveRoute(std::string const& server, int port,
                                 long timeout_seconds) {
  std::string name = server;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  // An address literal is taken as is, without the lookup's thread;
  // getaddrinfo would not ask a name server for it either.
  std::optional<AddressList> list = Resolve(name, port, true);
  if (list->error != 0 || list->addresses.empty())
    list = ResolveWithin(name, port, std::chrono::seconds(timeout_seconds));
  if (!list)
    return NIVO_FAILURE(kErrMailNotSent, "connect failed: the name " + server +
                                             " could not be resolved within " +
                                             std::to_string(timeout_seconds) +
                                             " s");
  if (list->error != 0 || list->addresses.empty())
    return NIVO_FAILURE(kErrMailNotSent, "connect failed: the name " + server +
                                             " does not resolve");
  ServerRoute route;
  route.all_loopback = true;
  for (auto const& address : list->addresses)
    route.all_loopback =
        route.all_loopback &&
        IsLoopbackAddress(reinterpret_cast<sockaddr const*>(&address));
  for (auto const& address : list->addresses) {
    route.local_literal = LocalLiteral(address);
    if (!route.local_literal.empty()) break;
  }
  return route;
}

std::string LocalMailName(std::string const& configured,
                          std::string const& server, int port,
                          long timeout_seconds) {
  std::string const fqdn = HostFqdn();
  std::string literal;
  if (!IsPlainDnsName(configured) && !IsAddressLiteral(configured) &&
      ChooseMailName("", fqdn, "") == "[127.0.0.1]") {
    Result<ServerRoute> route = ResolveRoute(server, port, timeout_seconds);
    if (route.ok()) literal = route.value().local_literal;
  }
  return ChooseMailName(configured, fqdn, literal);
}

}  // namespace nivo::syslib
