/*
 * Decides whether a request may go on. An Authorization header is judged alone; without one, the
 * session cookie must name a live session and, for methods other than GET and HEAD, come with that
 * session's CSRF token. The monitor check runs the same gate first and overturns nothing but a
 * wrong bearer token.
 */
#include "auth_gate.h"

#include <strings.h>

#include <cctype>

namespace nivo::host {
namespace {

std::string Lowercase(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

GateResult Refused(int http_status, char const* reason) {
  GateResult result;
  result.http_status = http_status;
  result.reason = reason;
  return result;
}

constexpr char kBearer[] = "Bearer ";
// 7, without the terminating NUL.
constexpr size_t kBearerLength = sizeof kBearer - 1;

bool IsBearer(std::string const& authorization) {
  // The size must be greater, so "Bearer " with no token after it counts as an unsupported scheme.
  return authorization.size() > kBearerLength &&
         strncasecmp(authorization.c_str(), kBearer, kBearerLength) == 0;
}

}  // namespace

GateResult CheckCaller(RequestCredentials const& request,
                       Credentials const& credentials, SessionTable* sessions) {
  GateResult result;
  if (!request.authorization.empty()) {
    if (!IsBearer(request.authorization)) {
      return Refused(401, "unsupported authorization scheme");
    }
    if (!credentials.CheckToken(request.authorization.substr(kBearerLength))) {
      GateResult wrong = Refused(401, "wrong admin token");
      wrong.wrong_token = true;
      return wrong;
    }
    // A bearer caller needs no session and no CSRF token; by_cookie stays false.
    return result;
  }
  if (request.session_cookie.empty()) {
    return Refused(401, "authentication required");
  }
  auto csrf =
      sessions->Touch(request.session_cookie, SessionTable::Clock::now());
  if (!csrf) return Refused(401, "session expired or unknown");
  if (request.method != "GET" && request.method != "HEAD" &&
      !SecretEquals(request.csrf, *csrf)) {
    return Refused(403, "CSRF token missing or wrong");
  }
  result.by_cookie = true;
  result.session_id = request.session_cookie;
  result.csrf = *csrf;
  return result;
}

GateResult CheckMonitorCaller(
    RequestCredentials const& request, Credentials const& credentials,
    std::function<bool(std::string_view)> const& read_only,
    SessionTable* sessions) {
  GateResult result = CheckCaller(request, credentials, sessions);
  // wrong_token is set only after the scheme check, so the header is longer than the prefix and
  // substr stays in range. The fresh result drops the 401.
  if (result.wrong_token &&
      read_only(std::string_view(request.authorization).substr(kBearerLength)))
    return GateResult();
  return result;
}

bool IsSameOrigin(std::string const& origin, bool tls,
                  std::string const& host_header) {
  if (origin.empty()) return true;
  // Without a Host header there is no own origin to compare with.
  if (host_header.empty()) return false;
  std::string own = std::string(tls ? "https://" : "http://") + host_header;
  return Lowercase(origin) == Lowercase(own);
}

}  // namespace nivo::host
