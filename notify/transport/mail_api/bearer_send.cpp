/*
 * Sends one API request under an OAuth token and turns the result into an Attempt. The token comes
 * from PrepareOAuthLogin, or from the caller when the device does not manage the sign-in. The
 * request is made by a callback, so it can be built again with a renewed token after a 401.
 * Failures to get a token end at the "login" stage without a request, and other replies go through
 * the HTTP channels' classification.
 */
#include "transport/mail_api/bearer_send.h"

#include <ctime>
#include <utility>

#include "oauth/oauth_provider.h"
#include "oauth/oauth_refresh.h"
#include "transport/http/http_client.h"
#include "transport/http/http_outcome.h"

namespace nivo::syslib::mailqueue {
namespace {

namespace http = notify::http;

Attempt LoginFailed(Outcome outcome, std::string text) {
  Attempt attempt;
  attempt.outcome = outcome;
  attempt.stage = "login";
  attempt.text = std::move(text);
  return attempt;
}

// Only a transient OAuth failure stays transient; every other kind is reported as refused
// settings.
Attempt LoginFailure(OAuthLogin const& login) {
  return LoginFailed(login.failure == OAuthFailure::kTransient
                         ? Outcome::kTransient
                         : Outcome::kSettingsRefused,
                     login.text);
}

// The OAuth limits (the provider's CA file and time limits): the mail API
// is the provider's service.
http::HttpLimits ApiLimits() {
  OAuthLimits const oauth = LoadOAuthLimits();
  http::HttpLimits limits = http::LoadHttpLimits(oauth.ca_file);
  return limits;
}

bool Unauthorized(Result<http::HttpReply> const& reply) {
  // A request that got no reply has no status to read, so ok() is tested first.
  return reply.ok() && reply.value().status == 401;
}

}  // namespace

Attempt SendWithBearer(BearerRequest const& build, std::string const& given,
                       char const* api) {
  OAuthLogin login = PrepareOAuthLogin(given, "");
  // The failure counts only for a managed sign-in; otherwise the given token is used whatever the
  // login reports.
  if (login.managed && login.failure != OAuthFailure::kNone)
    return LoginFailure(login);
  std::string token = login.managed ? login.token : given;
  // Catches an empty given token as well as a managed login that came back without one.
  if (token.empty())
    return LoginFailed(Outcome::kSettingsRefused,
                       std::string("login failed: ") + api +
                           " needs the device's OAuth sign-in: sign in on "
                           "the mail settings page");
  http::HttpLimits const limits = ApiLimits();
  http::HttpRequest request = build(token);
  Result<http::HttpReply> reply = http::SendHttp(request, limits);
  if (Unauthorized(reply) && login.managed) {
    // Passes the token that was just refused, where the first call passed "".
    OAuthLogin again = PrepareOAuthLogin(given, token);
    if (again.managed && again.failure != OAuthFailure::kNone)
      return LoginFailure(again);
    // If the sign-in is no longer managed or gives no token, nothing is sent again. The reply is
    // then still the first 401 and the check below handles it like a second one.
    if (again.managed && !again.token.empty()) {
      token = std::move(again.token);
      request = build(token);
      reply = http::SendHttp(request, limits);
    }
    if (Unauthorized(reply)) {
      std::string const reason =
          std::string(api) +
          " refused the device's OAuth token after it was renewed (401): "
          "sign in again on the mail settings page";
      // Stores the reason without the "login failed: " prefix, which only the attempt's text
      // carries.
      MarkOAuthSignInAgain(reason);
      return LoginFailed(Outcome::kSettingsRefused, "login failed: " + reason);
    }
  }
  // A 401 gets this far only for a token the device does not manage; for a managed one the block
  // above has returned.
  Attempt attempt = http::AttemptOf(request.url, reply,
                                    static_cast<int64_t>(std::time(nullptr)));
  // The channels' wording names a target; here it is the account's token.
  if (attempt.outcome == Outcome::kSettingsRefused)
    attempt.text = std::string("send failed: ") + api + " refused the OAuth " +
                   "token or the account's permission (" + attempt.reply +
                   "): sign in again on the mail settings page";
  return attempt;
}

}  // namespace nivo::syslib::mailqueue
