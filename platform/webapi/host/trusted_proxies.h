// The reverse proxies whose forwarding headers the host believes.
//
// A range is an IPv4 or IPv6 CIDR ("10.0.0.0/8", "fd00::/8"); a bare address
// is a range of one (/32, /128). An IPv4-mapped IPv6 address
// ("::ffff:127.0.0.1", as a dual-stack socket reports an IPv4 peer) is
// matched as its IPv4 address. Text that is no address is in no range.
#ifndef NIVO_WEBAPI_HOST_TRUSTED_PROXIES_H_
#define NIVO_WEBAPI_HOST_TRUSTED_PROXIES_H_

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "status.h"

namespace nivo::host {

// An address as 16 bytes (IPv4 as its IPv4-mapped IPv6 form).
struct IpAddress {
  std::array<unsigned char, 16> bytes{};
  bool v4 = false;
};

// An IPv4 or IPv6 literal (no brackets, no port, no zone); nullopt otherwise.
std::optional<IpAddress> ParseIpAddress(std::string_view text);
// The address in its usual text form ("192.0.2.1", "2001:db8::1").
std::string FormatIpAddress(IpAddress const& address);

class TrustedProxies {
 public:
  TrustedProxies() = default;

  // Adds "ADDR" or "ADDR/BITS"; an error names what is wrong with `cidr`.
  Status Add(std::string const& cidr);

  bool empty() const { return ranges_.empty(); }
  bool Contains(IpAddress const& address) const;
  bool Contains(std::string_view address) const;

 private:
  struct Range {
    IpAddress network;  // host bits cleared
    int bits = 0;       // of the 16-byte form (IPv4 /n is 96 + n)
  };
  std::vector<Range> ranges_;
};

}  // namespace nivo::host

#endif  // NIVO_WEBAPI_HOST_TRUSTED_PROXIES_H_
