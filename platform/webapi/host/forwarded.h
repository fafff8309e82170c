// Who a request comes from, when a trusted reverse proxy forwarded it.
//
// Only when the connection's peer is a trusted proxy does the host read
// "Forwarded" (for=, proto=, host=) or, when that header is absent or holds
// nothing usable, "X-Forwarded-For", "X-Forwarded-Proto" and
// "X-Forwarded-Host". From any other peer they are ignored: the client is
// the peer, the scheme the connection's own, the host the Host header.
//
// Each proxy appends the address of its own peer, so the list is read from
// the right: the client is the right-most address that is not a trusted
// proxy (the left-most when all are). An entry that is no address (malformed,
// "unknown", an obfuscated name) ends the walk, and the client is then the
// last address known: the hop to its right, or the peer. The scheme and host
// are those of the client's hop: its Forwarded element, or the
// X-Forwarded-Proto / -Host entry at the same place counted from the right
// (the left-most when the list is shorter, as when a proxy sets one value).
// A scheme other than http or https, or a host with characters no host name
// or address has, is ignored and the connection's own is kept.
#ifndef NIVO_WEBAPI_HOST_FORWARDED_H_
#define NIVO_WEBAPI_HOST_FORWARDED_H_

#include <string>

#include "trusted_proxies.h"

namespace nivo::host {

// The request's forwarding headers as received ("" when absent; repeated
// lines joined with ", ").
struct ForwardingHeaders {
  std::string forwarded;
  std::string x_forwarded_for;
  std::string x_forwarded_proto;
  std::string x_forwarded_host;
};

struct RequestSource {
  std::string client;  // what the login throttle counts and the log names
  bool https = false;  // the scheme the client used
  std::string host;    // the Host the client used ("" when unknown)
};

// `peer` is the connection's peer address; `tls` and `host_header` what the
// connection itself carries.
RequestSource ResolveSource(std::string const& peer, bool tls,
                            std::string const& host_header,
                            ForwardingHeaders const& headers,
                            TrustedProxies const& trusted);

}  // namespace nivo::host

#endif  // NIVO_WEBAPI_HOST_FORWARDED_H_
