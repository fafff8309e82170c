/*
 * Splits http(s) addresses into parts by hand and builds the checks on that one parser.
 * TargetUrlProblem turns a failed parse or a plain-http remote host into an error text, and
 * ShownUrl reuses the parts to hide the path. JoinUrl works on the bare text and validates
 * nothing, so a base should have been checked before.
 */
#include "transport/http/url_text.h"

#include <cctype>

namespace nivo::notify::http {
namespace {

constexpr std::size_t kMaxUrl = 2048;

std::string Lower(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::optional<UrlParts> ParseHttpUrl(std::string const& url) {
  if (url.size() > kMaxUrl) return std::nullopt;
  // The unsigned type keeps UTF-8 bytes above 0x7f from looking negative, so they pass; spaces,
  // line breaks and other control characters end the parse.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  }
  std::size_t const colon = url.find("://");
  if (colon == std::string::npos) return std::nullopt;
  UrlParts parts;
  parts.scheme = Lower(url.substr(0, colon));
  if (parts.scheme != "https" && parts.scheme != "http") return std::nullopt;
  std::size_t const start = colon + 3;
  std::size_t const end = url.find_first_of("/?#", start);
  parts.authority = url.substr(
      start, end == std::string::npos ? std::string::npos : end - start);
  parts.rest = end == std::string::npos ? "" : url.substr(end);
  if (parts.authority.empty() || parts.authority.find('@') != std::string::npos)
    return std::nullopt;
  std::string host = parts.authority;
  if (host[0] == '[') {
    // An IPv6 host has colons of its own, so the brackets delimit it: "[::1]:8080" has close = 4,
    // after = ":8080" and host "::1".
    std::size_t const close = host.find(']');
    if (close == std::string::npos) return std::nullopt;
    std::string const after = host.substr(close + 1);
    if (!after.empty() && after[0] != ':') return std::nullopt;
    host = host.substr(1, close - 1);
  } else if (std::size_t const port = host.rfind(':');
             port != std::string::npos) {
    host.resize(port);
  }
  // Reached with nothing left for an authority such as ":443" or "[]".
  if (host.empty()) return std::nullopt;
  parts.host = Lower(host);
  return parts;
}

bool IsLoopbackHost(std::string const& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

std::string TargetUrlProblem(std::string const& url) {
  if (url.empty()) return "is empty";
  std::optional<UrlParts> parts = ParseHttpUrl(url);
  if (!parts)
    return "is not an https address (https://host/path, without spaces, "
           "user or password)";
  if (parts->scheme == "http" && !IsLoopbackHost(parts->host))
    return "must be an https address (http only to this device itself)";
  return "";
}

std::string ShownUrl(std::string const& url) {
  std::optional<UrlParts> parts = ParseHttpUrl(url);
  if (!parts) return "(an address)";
  return parts->scheme + "://" + parts->authority + "/\u2026";
}

std::string JoinUrl(std::string const& base, std::string const& path) {
  std::string out = base;
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out + path;
}

}  // namespace nivo::notify::http
