// Where a connection to the SMTP server goes, learnt before connecting.
//
// ResolveRoute resolves the server's name (an IP address literal as is, at
// once), with the time limit given, and asks the kernel which local address
// a connection to its first routable address would use (the answer is kept
// for a second per server address). No packet is sent.
#ifndef NIVO_SYSLIB_SMTP_ROUTE_H_
#define NIVO_SYSLIB_SMTP_ROUTE_H_

#include <sys/socket.h>

#include <string>

#include "result.h"

namespace nivo::syslib {

struct ServerRoute {
  bool all_loopback = false;  // every address of the server is a loopback one
  // The local address as an SMTP address literal ("[192.0.2.7]",
  // "[IPv6:2001:db8::7]"); "" when the kernel has no route.
  std::string local_literal;
};

// Fails (kErrMailNotSent) with "connect failed: the name <server> does not
// resolve" or "... could not be resolved within N s".
Result<ServerRoute> ResolveRoute(std::string const& server, int port,
                                 long timeout_seconds);

// True for 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8.
bool IsLoopbackAddress(sockaddr const* address);

// ChooseMailName (mail_name.h) for a send to `server`: the local address
// literal is looked up only when neither the configured name nor the FQDN
// counts.
std::string LocalMailName(std::string const& configured,
                          std::string const& server, int port,
                          long timeout_seconds);

// "[a.b.c.d]" or "[IPv6:...]"; "" for another family.
std::string AddressLiteral(sockaddr const* address);

}  // namespace nivo::syslib

#endif  // NIVO_SYSLIB_SMTP_ROUTE_H_
