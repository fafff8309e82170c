/*
 * Checks port numbers and mail addresses by syntax alone, with no name lookup. An address is split
 * at its last @: the left part must be atoms joined by single dots, the right part a host name or
 * a bracketed IP literal. Sizes are counted in bytes, and characters outside ASCII are refused in
 * the local part and in host names.
 */
#include <arpa/inet.h>

#include <cstring>
#include <string_view>

#include "nivo/webapi.h"

namespace NIVO {
namespace {

constexpr size_t kMaxLocalPart = 64;
constexpr size_t kMaxDomain = 253;
constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxAddress = 254;

bool IsAtext(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9')) {
    return true;
  }
  // strchr also finds the terminating NUL of its list, so a NUL byte must be ruled out first.
  return c != '\0' && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

bool IsLetterDigit(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

bool IsDotAtom(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  char previous = '\0';
  for (char c : text) {
    if (c == '.') {
      // Two dots in a row would leave an empty atom, as in "a..b".
      if (previous == '.') return false;
    } else if (!IsAtext(static_cast<unsigned char>(c))) {
      return false;
    }
    previous = c;
  }
  return true;
}

bool IsLabel(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabel) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (c != '-' && !IsLetterDigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool IsHostDomain(std::string_view domain) {
  if (domain.empty() || domain.size() > kMaxDomain) return false;
  size_t labels = 0;
  size_t start = 0;
  while (true) {
    size_t dot = domain.find('.', start);
    std::string_view label = domain.substr(start, dot == std::string_view::npos
                                                      ? std::string_view::npos
                                                      : dot - start);
    // A trailing dot leaves an empty last label, so "a.example." is refused here.
    if (!IsLabel(label)) return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A single label such as "localhost" does not count as a mail domain.
  return labels >= 2;
}

bool IsAddressLiteral(std::string_view domain) {
  if (domain.size() < 3 || domain.front() != '[' || domain.back() != ']') {
    return false;
  }
  std::string inner(domain.substr(1, domain.size() - 2));
  // inet_pton stops at a NUL: what follows it would pass unchecked.
  if (inner.find('\0') != std::string::npos) return false;
  unsigned char buffer[sizeof(struct in6_addr)];
  constexpr std::string_view kIpv6Tag = "IPv6:";
  // The tag is matched by case; without it the text must be IPv4, so "[::1]" fails and
  // "[IPv6:::1]" passes.
  if (inner.compare(0, kIpv6Tag.size(), kIpv6Tag) == 0) {
    return inet_pton(AF_INET6, inner.c_str() + kIpv6Tag.size(), buffer) == 1;
  }
  return inet_pton(AF_INET, inner.c_str(), buffer) == 1;
}

}  // namespace

bool APIValidator::IsPort(int const& port) {
  return port >= 1 && port <= 65535;
}

bool APIValidator::IsEMail(std::string const& address) {
  if (address.size() > kMaxAddress) return false;
  size_t at = address.rfind('@');
  if (at == std::string::npos) return false;
  std::string_view text(address);
  std::string_view local = text.substr(0, at);
  std::string_view domain = text.substr(at + 1);
  if (local.size() > kMaxLocalPart || !IsDotAtom(local)) return false;
  return IsHostDomain(domain) || IsAddressLiteral(domain);
}

}  // namespace NIVO
