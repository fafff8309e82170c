// The one HTTP client of the channel targets: sends a built request and
// tells what came back. The server's certificate is always verified
// (against the target's CA file when it names one); https only, http only
// to a loopback address; redirects are not followed; the connect and total
// time limits apply. Neither the request nor the answer is logged.
#ifndef NIVO_NOTIFY_TRANSPORT_HTTP_HTTP_CLIENT_H_
#define NIVO_NOTIFY_TRANSPORT_HTTP_HTTP_CLIENT_H_

#include <string>

#include "result.h"
#include "transport/http/http_request.h"

namespace nivo::notify::http {

// Settings keys of "/usr/nivo/etc/nivosmtp.conf", in seconds (1 to 300;
// anything else counts as absent).
inline constexpr char kConnectTimeoutKey[] = "notify_http_connect_timeout";
inline constexpr char kTimeoutKey[] = "notify_http_timeout";
inline constexpr long kDefaultConnectTimeout = 10;
inline constexpr long kDefaultTimeout = 30;

struct HttpLimits {
  std::string ca_file;  // "" for the system's trust store
  long connect_timeout_seconds = kDefaultConnectTimeout;
  long timeout_seconds = kDefaultTimeout;
};

// The stored time limits, with `ca_file`.
HttpLimits LoadHttpLimits(std::string const& ca_file);

struct HttpReply {
  long status = 0;
  std::string body;         // at most the first 64 KiB
  std::string retry_after;  // the Retry-After header as sent ("" none)
};

// Fails (kErrMailNotSent) only when no HTTP answer came; the text is why,
// one printable line that names the server by its host alone.
syslib::Result<HttpReply> SendHttp(HttpRequest const& request,
                                   HttpLimits const& limits);

}  // namespace nivo::notify::http

#endif  // NIVO_NOTIFY_TRANSPORT_HTTP_HTTP_CLIENT_H_
