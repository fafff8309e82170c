/*
 * Parses addresses into one 16-byte form and tests them against a list of CIDR ranges. IPv4 is
 * stored behind the ::ffff: prefix, so a single comparison, InRange, serves both families.
 * TrustedProxies::Add converts each prefix length to that form and clears the host bits; Contains
 * then looks for a first match.
 */
#include "trusted_proxies.h"

#include <arpa/inet.h>

#include <cstring>

namespace nivo::host {
namespace {

constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0,    0,
                                             0, 0, 0, 0, 0xff, 0xff};

// Compares whole bytes while 8 or more bits remain, then the leading bits of one more. With bits =
// 108, 13 bytes must be equal and the 14th is masked with 0xf0. With 0 bits every address matches.
bool InRange(IpAddress const& address, IpAddress const& network, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned const mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((address.bytes[i] & mask) != (network.bytes[i] & mask)) return false;
  }
  return true;
}

}  // namespace

std::optional<IpAddress> ParseIpAddress(std::string_view text) {
  // inet_pton wants a NUL-terminated string; no literal is this long.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string const copy(text);
  IpAddress address;
  in_addr v4;
  if (inet_pton(AF_INET, copy.c_str(), &v4) == 1) {
    std::memcpy(address.bytes.data(), kMappedPrefix, 12);
    std::memcpy(address.bytes.data() + 12, &v4, 4);
    address.v4 = true;
    return address;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, copy.c_str(), &v6) != 1) return std::nullopt;
  std::memcpy(address.bytes.data(), &v6, 16);
  address.v4 = std::memcmp(address.bytes.data(), kMappedPrefix, 12) == 0;
  return address;
}

std::string FormatIpAddress(IpAddress const& address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.v4) {
    inet_ntop(AF_INET, address.bytes.data() + 12, text, sizeof text);
  } else {
    inet_ntop(AF_INET6, address.bytes.data(), text, sizeof text);
  }
  return text;
}

Status TrustedProxies::Add(std::string const& cidr) {
  size_t const slash = cidr.find('/');
  std::optional<IpAddress> address =
      ParseIpAddress(std::string_view(cidr).substr(0, slash));
  if (!address) {
    return Status::Error("--trusted-proxy: not an IP address or CIDR: " + cidr);
  }
  // "::ffff:10.0.0.0/104" counts its bits in the IPv6 form it is written in.
  bool const ipv4_bits = cidr.substr(0, slash).find(':') == std::string::npos;
  int const max = ipv4_bits ? 32 : 128;
  int bits = max;
  if (slash != std::string::npos) {
    std::string const length = cidr.substr(slash + 1);
    // Limiting the length to three digits also keeps std::stoi from overflowing.
    if (length.empty() || length.size() > 3 ||
        length.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(length) > max) {
      return Status::Error("--trusted-proxy: not a prefix length from 0 to " +
                           std::to_string(max) + ": " + cidr);
    }
    bits = std::stoi(length);
  }
  Range range;
  range.bits = ipv4_bits ? 96 + bits : bits;
  range.network = *address;
  for (int i = 0; i < 16; ++i) {
    int const kept = range.bits - i * 8;
    if (kept <= 0) {
      range.network.bytes[i] = 0;
    } else if (kept < 8) {
      range.network.bytes[i] &= static_cast<unsigned char>(0xff << (8 - kept));
    }
  }
  ranges_.push_back(range);
  return Status::Ok();
}

bool TrustedProxies::Contains(IpAddress const& address) const {
  for (Range const& range : ranges_) {
    if (InRange(address, range.network, range.bits)) return true;
  }
  return false;
}

bool TrustedProxies::Contains(std::string_view address) const {
  std::optional<IpAddress> parsed = ParseIpAddress(address);
  return parsed && Contains(*parsed);
}

}  // namespace nivo::host
