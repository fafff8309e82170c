/*
 * Works out the client address, scheme and host of a request that may have come through proxies.
 * ResolveSource starts from what the connection itself shows and reads the headers only when the
 * peer is trusted. Either header family is first parsed into a list of Hop, ordered as in the
 * header, and one walk from the right then serves both. Parsing never fails as a whole: a bad
 * piece becomes an empty field or a hop of no address, and the walk decides what that means.
 */
#include "forwarded.h"

#include <cctype>
#include <optional>
#include <string_view>
#include <vector>

namespace nivo::host {
namespace {

// One proxy's account of the request it received.
struct Hop {
  std::string node;   // for=: the proxy's peer
  std::string proto;  // "" when not said
  std::string host;
};

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

std::string Lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits at `separator` outside double quotes (a backslash escapes inside).
std::vector<std::string_view> SplitOutsideQuotes(std::string_view text,
                                                 char separator) {
  std::vector<std::string_view> parts;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (quoted && text[i] == '\\') {
      // Skips the escaped character, so that \" inside a quoted string does not end it.
      ++i;
    } else if (text[i] == '"') {
      quoted = !quoted;
    } else if (!quoted && text[i] == separator) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // The rest after the last separator is always a part, so an empty text gives one empty part and
  // not none.
  parts.push_back(text.substr(start));
  return parts;
}

// A parameter's value: a quoted string unquoted, or the bare text; nullopt
// for an unterminated quote, a stray quote or a control character.
std::optional<std::string> ParameterValue(std::string_view raw) {
  std::string value;
  if (!raw.empty() && raw.front() == '"') {
    // The length check refuses a lone quote, which would otherwise pass as both the opening and
    // the closing one.
    if (raw.size() < 2 || raw.back() != '"') return std::nullopt;
    raw = raw.substr(1, raw.size() - 2);
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 1 < raw.size())
        ++i;
      else if (raw[i] == '"')
        return std::nullopt;
      value += raw[i];
    }
  } else {
    if (raw.find('"') != std::string_view::npos) return std::nullopt;
    value = raw;
  }
  // Checked after unescaping, so that a backslash cannot hide a control character.
  for (char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  return value;
}

// The elements of a Forwarded header; a malformed pair is left out of its
// element, and an element with no usable pair is still a hop (with no
// address), so that it ends the walk where it stands.
std::vector<Hop> ParseForwarded(std::string_view header) {
  std::vector<Hop> hops;
  bool any = false;
  for (std::string_view element : SplitOutsideQuotes(header, ',')) {
    Hop hop;
    bool seen_for = false, seen_proto = false, seen_host = false;
    for (std::string_view pair : SplitOutsideQuotes(element, ';')) {
      pair = Trim(pair);
      size_t const equals = pair.find('=');
      if (equals == std::string_view::npos) continue;
      std::string const name = Lowercase(Trim(pair.substr(0, equals)));
      std::optional<std::string> value =
          ParameterValue(Trim(pair.substr(equals + 1)));
      if (!value) continue;
      // The first of a repeated parameter counts.
      if (name == "for" && !seen_for) {
        hop.node = *value;
        seen_for = any = true;
      } else if (name == "proto" && !seen_proto) {
        hop.proto = *value;
        seen_proto = any = true;
      } else if (name == "host" && !seen_host) {
        hop.host = *value;
        seen_host = any = true;
      }
    }
    hops.push_back(std::move(hop));
  }
  // With no usable pair anywhere the hops are dropped, and the empty list sends ResolveSource on
  // to the X-Forwarded headers. An absent header ends here too, since splitting "" gives one empty
  // element.
  if (!any) hops.clear();
  return hops;
}

// A blank header gives no items, but an empty item between commas is kept: dropping it would shift
// the places that ParseXForwarded counts from the right.
std::vector<std::string> SplitList(std::string_view header) {
  std::vector<std::string> items;
  if (Trim(header).empty()) return items;
  size_t start = 0;
  while (true) {
    size_t const comma = header.find(',', start);
    items.emplace_back(Trim(header.substr(start, comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

// The entry for the hop `from_right` places from the right; the left-most
// entry when the list is shorter.
std::string Aligned(std::vector<std::string> const& list, size_t from_right) {
  if (list.empty()) return "";
  return from_right < list.size() ? list[list.size() - 1 - from_right]
                                  : list.front();
}

// Lines the three lists up from their right ends, where the nearest proxy writes. With fors "a, b,
// c" and protos "https, http", c gets http, b gets https, and a, for which no entry is left, gets
// the left-most, https.
std::vector<Hop> ParseXForwarded(ForwardingHeaders const& headers) {
  std::vector<std::string> const fors = SplitList(headers.x_forwarded_for);
  std::vector<std::string> const protos = SplitList(headers.x_forwarded_proto);
  std::vector<std::string> const hosts = SplitList(headers.x_forwarded_host);
  std::vector<Hop> hops;
  if (fors.empty() && protos.empty() && hosts.empty()) return hops;
  // Without X-Forwarded-For, one hop of no address: the client is the peer.
  size_t const count = fors.empty() ? 1 : fors.size();
  for (size_t i = 0; i < count; ++i) {
    size_t const from_right = count - 1 - i;
    Hop hop;
    if (!fors.empty()) hop.node = fors[i];
    hop.proto = Aligned(protos, from_right);
    hop.host = Aligned(hosts, from_right);
    hops.push_back(std::move(hop));
  }
  return hops;
}

// "192.0.2.1", "192.0.2.1:8080", "2001:db8::1", "[2001:db8::1]:8080".
std::optional<IpAddress> ParseNode(std::string_view node) {
  node = Trim(node);
  auto digits = [](std::string_view port) {
    return !port.empty() && port.size() <= 5 &&
           port.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!node.empty() && node.front() == '[') {
    size_t const close = node.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view const rest = node.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !digits(rest.substr(1))))
      return std::nullopt;
    // A colon is required inside the brackets, so only IPv6 text may stand there; "[]" is refused
    // as well.
    std::string_view const inside = node.substr(1, close - 1);
    if (inside.find(':') == std::string_view::npos) return std::nullopt;
    return ParseIpAddress(inside);
  }
  // Exactly one colon means an IPv4 address with a port. Two or more are a bare IPv6 address,
  // which must reach the parser whole. The port is checked for one to five digits and then
  // dropped.
  size_t const colon = node.find(':');
  if (colon != std::string_view::npos &&
      node.find(':', colon + 1) == std::string_view::npos) {
    if (!digits(node.substr(colon + 1))) return std::nullopt;
    node = node.substr(0, colon);
  }
  return ParseIpAddress(node);
}

// An empty text is refused too, so a hop that names no host leaves the Host header's value in
// place.
bool IsHostText(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  for (char c : host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' &&
        c != '_' && c != ':' && c != '[' && c != ']') {
      return false;
    }
  }
  return true;
}

}  // namespace

RequestSource ResolveSource(std::string const& peer, bool tls,
                            std::string const& host_header,
                            ForwardingHeaders const& headers,
                            TrustedProxies const& trusted) {
  RequestSource source{peer, tls, host_header};
  std::optional<IpAddress> const peer_address = ParseIpAddress(peer);
  // A peer that does not parse cannot be matched against the trusted list, so its text is kept as
  // given and the headers are ignored.
  if (!peer_address) return source;
  source.client = FormatIpAddress(*peer_address);
  if (!trusted.Contains(*peer_address)) return source;

  std::vector<Hop> hops = ParseForwarded(headers.forwarded);
  // The two families are never mixed: one usable Forwarded pair is enough for the X-Forwarded
  // headers to go unread.
  if (hops.empty()) hops = ParseXForwarded(headers);
  if (hops.empty()) return source;
  Hop const* chosen = nullptr;
  for (size_t i = hops.size(); i-- > 0;) {
    // Set before the address is parsed, so that a hop of no address still supplies scheme and
    // host. X-Forwarded-Proto without X-Forwarded-For depends on this.
    chosen = &hops[i];
    std::optional<IpAddress> const address = ParseNode(hops[i].node);
    if (!address) break;
    source.client = FormatIpAddress(*address);
    // Stops at the first address that is not trusted, since whatever stands further left was
    // reported by that party. For "x, c, p" with only p trusted, p is passed, c becomes the
    // client, and x is never looked at.
    if (!trusted.Contains(*address)) break;
  }
  std::string const proto = Lowercase(chosen->proto);
  if (proto == "https" || proto == "http") source.https = proto == "https";
  if (IsHostText(chosen->host)) source.host = chosen->host;
  return source;
}

}  // namespace nivo::host
