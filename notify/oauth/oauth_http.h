// The one HTTP client of every request to an OAuth provider (token,
// device authorization and refresh requests, and the sign-out's revocation;
// not the mail module's own revocation): an HTTPS POST of a form.
//
// The server's certificate is always verified (against the limits' CA file
// when it names one); only https is spoken, redirects are not followed, and
// the connect and total time limits apply. Neither the form nor the answer
// is logged or kept.
#ifndef NIVO_SYSLIB_OAUTH_HTTP_H_
#define NIVO_SYSLIB_OAUTH_HTTP_H_

#include <json/value.h>

#include <string>

#include "nivo/oauth.h"
#include "oauth/oauth_provider.h"
#include "oauth/oauth_text.h"
#include "result.h"

namespace nivo::syslib {

struct FormReply {
  long status = 0;   // the HTTP status
  std::string body;  // at most 64 KiB
};

// Fails (kErrMailNotSent) only when no HTTP answer came; the text is why,
// one printable line without the prefix of a caller ("Connection refused").
// `abort`, when not null, is asked with `context` while the request runs;
// non-zero ends it.
Result<FormReply> PostForm(std::string const& url, FormFields const& form,
                           OAuthLimits const& limits,
                           NIVOOAuthAbortCheck abort = nullptr,
                           void* context = nullptr);

// The answer as a JSON object; null when it is not one.
Json::Value JsonObjectOf(std::string const& body);

}  // namespace nivo::syslib

#endif  // NIVO_SYSLIB_OAUTH_HTTP_H_
