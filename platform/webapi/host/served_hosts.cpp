/*
 * Decides whether the name in a Host header is one this host answers to. The constructor stores
 * its names through Normalized, and Accepts passes the header's name through the same function, so
 * a plain string comparison is enough. Address literals are recognised by their form and need no
 * entry in the list.
 */
#include "served_hosts.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace nivo::host {
namespace {

// "NAS.Local." becomes "nas.local"; one trailing dot is removed, not several.
std::string Normalized(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

bool IsAddress(std::string const& text) {
  unsigned char bytes[16];
  return inet_pton(AF_INET, text.c_str(), bytes) == 1 ||
         inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

}  // namespace

ServedHosts::ServedHosts(std::vector<std::string> names) {
  names_.push_back("localhost");
  for (std::string const& name : names) names_.push_back(Normalized(name));
}

ServedHosts ServedHosts::ForThisMachine(
    std::vector<std::string> const& extra_names) {
  std::vector<std::string> names = extra_names;
  // The zeroed array and the length one short of its size keep the name NUL-terminated even when
  // it is cut.
  char host_name[256] = {};
  if (gethostname(host_name, sizeof host_name - 1) == 0 && host_name[0]) {
    names.push_back(host_name);
    names.push_back(std::string(host_name) + ".local");
  }
  return ServedHosts(std::move(names));
}

bool ServedHosts::Accepts(std::string_view host_header) const {
  if (host_header.empty()) return true;
  std::string_view name = host_header;
  if (name.front() == '[') {
    // "[::1]:8080" is reduced to "::1". After the bracket only nothing or a ':' may follow; the
    // port itself is not examined.
    size_t const close = name.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view const rest = name.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    name = name.substr(1, close - 1);
  } else {
    size_t const colon = name.rfind(':');
    if (colon != std::string_view::npos) {
      if (name.find(':') != colon) return false;  // IPv6 needs brackets
      name = name.substr(0, colon);
    }
  }
  std::string const normalized = Normalized(name);
  // Reached with an empty name by ":8080" or ".", for example.
  if (normalized.empty()) return false;
  if (IsAddress(normalized)) return true;
  return std::find(names_.begin(), names_.end(), normalized) != names_.end();
}

}  // namespace nivo::host
