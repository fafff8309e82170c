// Who may call the web API.
//
// An API request is let in with "Authorization: Bearer <admin token>", or
// with the page's session cookie; a cookie-authenticated request other than
// GET must also carry the session's CSRF token in "X-CSRF-Token". When an
// Authorization header is present it alone decides. The read-only token
// lets in only the monitoring endpoints (CheckMonitorCaller); anywhere else
// it is a wrong token. A request whose Origin
// header differs from the host's own origin is refused before any of this.
#ifndef NIVO_WEBAPI_HOST_AUTH_GATE_H_
#define NIVO_WEBAPI_HOST_AUTH_GATE_H_

#include <functional>
#include <string>
#include <string_view>

#include "credentials.h"
#include "sessions.h"

namespace nivo::host {

inline constexpr char kSessionCookie[] = "nivo_session";
inline constexpr char kCsrfHeader[] = "X-CSRF-Token";

struct RequestCredentials {
  std::string method;          // HTTP method
  std::string authorization;   // header value or ""
  std::string session_cookie;  // cookie value or ""
  std::string csrf;            // X-CSRF-Token value or ""
};

struct GateResult {
  int http_status = 200;  // 200 let in; 401 or 403 refused
  std::string reason;     // for the client and the log; never a secret
  bool by_cookie = false;
  bool wrong_token = false;  // a bearer token was given and is not the admin's
  std::string session_id;    // when by_cookie
  std::string csrf;          // when by_cookie
};

GateResult CheckCaller(RequestCredentials const& request,
                       Credentials const& credentials, SessionTable* sessions);

// As CheckCaller, and a bearer token that is not the admin's is let in when
// `read_only` accepts it. `read_only` is called only then, so that the
// stored read-only token is read when needed and a new one counts at once.
GateResult CheckMonitorCaller(
    RequestCredentials const& request, Credentials const& credentials,
    std::function<bool(std::string_view)> const& read_only,
    SessionTable* sessions);

// True when `origin` is empty (no Origin header) or equals
// "<scheme>://<host_header>" (case-insensitive).
bool IsSameOrigin(std::string const& origin, bool tls,
                  std::string const& host_header);

}  // namespace nivo::host

#endif  // NIVO_WEBAPI_HOST_AUTH_GATE_H_
