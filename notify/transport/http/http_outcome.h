// What an HTTP channel's answer means for the notification: the queue's
// failure classes.
//   2xx       sent
//   429, 5xx  transient; a Retry-After (seconds or an HTTP date) is the
//             retry hint
//   401, 403  the settings are refused (a token or address no longer
//             valid): wait for them to change
//   other     the message is refused for good (a 3xx is never followed)
//   no answer transient (the connection, TLS or a time limit failed)
#ifndef NIVO_NOTIFY_TRANSPORT_HTTP_HTTP_OUTCOME_H_
#define NIVO_NOTIFY_TRANSPORT_HTTP_HTTP_OUTCOME_H_

#include <cstdint>
#include <string>

#include "result.h"
#include "transport/http/http_client.h"
#include "transport/transport.h"

namespace nivo::notify::http {

// The attempt for `reply` to a request to `url` at unix time `now`. Its
// texts show the address as ShownUrl does and the answer's first 200
// bytes as one printable line.
syslib::mailqueue::Attempt AttemptOf(std::string const& url,
                                     syslib::Result<HttpReply> const& reply,
                                     int64_t now);

// Seconds to wait from a Retry-After value: delta-seconds, or an HTTP date
// (IMF-fixdate) after `now`; 0 when absent or unreadable; at most a day.
int64_t RetryAfterSeconds(std::string const& value, int64_t now);

// "<status> <first 200 bytes of the body as one printable line>".
std::string LastReply(HttpReply const& reply);

}  // namespace nivo::notify::http

#endif  // NIVO_NOTIFY_TRANSPORT_HTTP_HTTP_OUTCOME_H_
