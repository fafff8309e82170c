// The CA certificate of a private SMTP server: checked as PEM certificates
// before it is stored, and described for the administrator.
#ifndef NIVO_DELIVERY_TRANSPORT_CA_H_
#define NIVO_DELIVERY_TRANSPORT_CA_H_

#include <cstdint>
#include <optional>
#include <string>

namespace nivo::delivery {

struct CaInfo {
  std::string subject;    // of the first certificate, RFC 2253 form
  int64_t not_after = 0;  // the earliest expiry of all, seconds since 1970
  int count = 0;          // certificates in the text
};

// Reads `pem` as one or more "CERTIFICATE" blocks. Anything else is refused
// with a one-line `reason` for the administrator: no certificate at all,
// another kind of block (a private key is named as such, and never kept), a
// block that does not parse, or a certificate not valid at `now`.
std::optional<CaInfo> ReadCaCertificates(std::string const& pem, int64_t now,
                                         std::string* reason);

// "YYYY-MM-DD HH:MM UTC".
std::string FormatUtc(int64_t seconds);

}  // namespace nivo::delivery

#endif  // NIVO_DELIVERY_TRANSPORT_CA_H_
