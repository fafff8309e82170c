// The addresses of channel targets: what they may be, and how one is
// shown where its path could hold a secret.
#ifndef NIVO_NOTIFY_TRANSPORT_HTTP_URL_TEXT_H_
#define NIVO_NOTIFY_TRANSPORT_HTTP_URL_TEXT_H_

#include <optional>
#include <string>

namespace nivo::notify::http {

struct UrlParts {
  std::string scheme;     // "https" or "http", lower case
  std::string authority;  // host and optional port, as written
  std::string host;       // without brackets or port
  std::string rest;       // from the first '/', '?' or '#' on ("" none)
};

// The parts of an absolute http(s) address; nullopt for anything else
// (another scheme, no host, a user or password, spaces or control
// characters).
std::optional<UrlParts> ParseHttpUrl(std::string const& url);

// True for 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackHost(std::string const& host);

// Why `url` cannot be a target's address: "" when it is https, or http to
// a loopback address.
std::string TargetUrlProblem(std::string const& url);

// `url` with everything after its host replaced by "…"
// ("https://hooks.example.com/…"); "(an address)" when it does not parse.
// What a log line or an error text shows of an address that may embed a
// secret.
std::string ShownUrl(std::string const& url);

// `base` without its trailing '/' followed by `path` (which starts with
// '/').
std::string JoinUrl(std::string const& base, std::string const& path);

}  // namespace nivo::notify::http

#endif  // NIVO_NOTIFY_TRANSPORT_HTTP_URL_TEXT_H_
