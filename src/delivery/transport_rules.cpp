/*
 * Decides whether a transport setting may be stored, answering "" for yes and a short reason for
 * no. CheckParam takes a request's JSON value, tests its type, and writes the text to store; for
 * text kinds it leaves the content to CheckText. CheckText works on plain text, so the reading
 * side can put stored values through the same rules. The helpers below it judge host names,
 * address literals and API addresses.
 */
#include "transport_rules.h"

#include <arpa/inet.h>

#include <vector>

#include "json_integer.h"

namespace nivo::delivery {
namespace {

// One DNS label: 1 to 63 letters, digits or hyphens, with no hyphen at either end.
bool IsLabel(std::string const& label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    bool const ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A fully qualified host name (two labels or more), or an address literal
// as a mail server reads it: "[192.0.2.1]" or "[IPv6:2001:db8::1]".
bool IsHeloName(std::string const& name) {
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    std::string const inner = name.substr(1, name.size() - 2);
    // Sixteen bytes hold an IPv6 address, and so also the four bytes of an IPv4 one.
    unsigned char address[16];
    if (inner.rfind("IPv6:", 0) == 0) {
      return inet_pton(AF_INET6, inner.c_str() + 5, address) == 1;
    }
    return inet_pton(AF_INET, inner.c_str(), address) == 1;
  }
  if (name.size() > 253) return false;
  // Starting with one empty label means each dot opens the next: "a..b" gives "a", "" and "b", and
  // IsLabel refuses the empty one. A trailing dot fails the same way.
  std::vector<std::string> labels(1);
  for (char c : name) {
    if (c == '.') {
      labels.emplace_back();
    } else {
      labels.back() += c;
    }
  }
  if (labels.size() < 2) return false;
  for (std::string const& label : labels) {
    if (!IsLabel(label)) return false;
  }
  return true;
}

bool IsLoopbackHost(std::string const& host) {
  if (host == "localhost" || host == "[::1]") return true;
  unsigned char address[4];
  return inet_pton(AF_INET, host.c_str(), address) == 1 && address[0] == 127;
}

// "https://<host>[:port][/path]", or "http://" to a loopback host; no
// user name, query, fragment, space or control character.
std::string ApiUrlProblem(std::string const& url) {
  if (url.size() > 2048) return "longer than 2048 characters";
  for (unsigned char c : url) {
    // The upper bound also refuses every byte outside ASCII, so an international host name must
    // come in its "xn--" form.
    if (c <= 0x20 || c >= 0x7F) return "holds a space or control character";
  }
  bool const https = url.rfind("https://", 0) == 0;
  bool const http = url.rfind("http://", 0) == 0;
  if (!https && !http) return "not an https address";
  std::size_t const start = https ? 8 : 7;
  std::size_t const end = url.find('/', start);
  // Without a path, `end` is npos and the length is far too large; substr then stops at the end of
  // the text.
  std::string const authority = url.substr(start, end - start);
  if (authority.empty()) return "names no host";
  if (url.find_first_of("?#@") != std::string::npos)
    return "may not hold a user name, query or fragment";
  std::string host = authority;
  std::size_t const colon = authority.rfind(':');
  // An authority ending in ']' is a bare IPv6 literal whose last colon belongs to the address.
  // "[::1]:8080" ends in a digit, so it splits into "[::1]" and "8080".
  if (colon != std::string::npos && authority.back() != ']') {
    host = authority.substr(0, colon);
    std::string const port = authority.substr(colon + 1);
    // The length and digit tests must stay ahead of std::stol, which throws on text without a
    // number or on one too large.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos ||
        std::stol(port) < 1 || std::stol(port) > 65535)
      return "has a port outside 1 to 65535";
  }
  if (http && !IsLoopbackHost(host))
    return "http only to a loopback address; use https";
  return "";
}

// Looser than IsHeloName: a single label such as "mailhost" will do, and an IPv6 address stands
// without brackets. A dotted IPv4 address needs no test of its own, as its numbers pass as labels.
bool IsServerName(std::string const& name) {
  if (name.empty() || name.size() > 253) return false;
  unsigned char address[16];
  if (inet_pton(AF_INET6, name.c_str(), address) == 1) return true;
  std::vector<std::string> labels(1);
  for (char c : name) {
    if (c == '.') {
      labels.emplace_back();
    } else {
      labels.back() += c;
    }
  }
  for (std::string const& label : labels) {
    if (!IsLabel(label)) return false;
  }
  return true;
}

}  // namespace

std::string CheckText(TransportKey const& key, std::string const& text) {
  switch (key.kind) {
    case KeyKind::kTlsMode:
      return text.empty() || text == "starttls" || text == "implicit"
                 ? ""
                 : "not \"\", \"starttls\" or \"implicit\"";
    case KeyKind::kHeloName:
      return text.empty() || IsHeloName(text)
                 ? ""
                 : "not a fully qualified host name or address literal";
    case KeyKind::kLanguage:
      for (char const* tag : kMailLanguages) {
        if (text == tag) return "";
      }
      return "not \"en\", \"de\", \"fr\", \"ja\" or \"zh-CN\"";
    case KeyKind::kMailWay:
      return text == "smtp" || text == "graph" || text == "gmail"
                 ? ""
                 : "not \"smtp\", \"graph\" or \"gmail\"";
    case KeyKind::kApiUrl:
      return ApiUrlProblem(text);
    case KeyKind::kServer:
      return text.empty() || IsServerName(text)
                 ? ""
                 : "not a host name or IP address";
    // Yes/no and integer keys have no text rule here; CheckParam and ValueOf judge them
    // themselves.
    default:
      return "";
  }
}

// `*text` is written only when the value passes, so after a refusal the caller's string is
// unchanged.
std::string CheckParam(TransportKey const& key, Json::Value const& value,
                       std::string* text) {
  switch (key.kind) {
    case KeyKind::kTlsMode:
    case KeyKind::kHeloName:
    case KeyKind::kLanguage:
    case KeyKind::kMailWay:
    case KeyKind::kApiUrl:
    case KeyKind::kServer: {
      if (!value.isString()) return "not a string";
      std::string const given = value.asString();
      std::string reason = CheckText(key, given);
      if (reason.empty()) *text = given;
      return reason;
    }
    case KeyKind::kYesNo:
      if (!value.isBool()) return "not a boolean";
      *text = value.asBool() ? "yes" : "no";
      return "";
    case KeyKind::kInteger: {
      // The type is tested first because asInt64 would also convert other types, such as true to
      // 1.
      if (!IsJsonInteger(value)) return "not an integer";
      Json::Int64 const number = value.asInt64();
      // Both bounds are allowed values: for smtp_timeout, 1 and 3600 pass, while 0 gives "out of
      // range 1 to 3600".
      if (number < key.min || number > key.max) {
        return "out of range " + std::to_string(key.min) + " to " +
               std::to_string(key.max);
      }
      *text = std::to_string(number);
      return "";
    }
  }
  return "unknown kind";
}

}  // namespace nivo::delivery
