// One request to an OAuth token endpoint: an HTTPS POST of a form, the
// answer parsed as JSON.
//
// The server's certificate is always verified (against the client's CA file
// when it names one); only https is spoken, redirects are not followed, and
// the connect and total time limits of the client apply. Neither the form
// nor the answer is logged or kept.
#ifndef NIVO_SYSLIB_OAUTH_HTTP_H_
#define NIVO_SYSLIB_OAUTH_HTTP_H_

#include <json/value.h>

#include <string>
#include <utility>
#include <vector>

#include "oauth/oauth_client.h"
#include "result.h"

namespace nivo::syslib {

struct OAuthAnswer {
  long status = 0;   // the HTTP status
  Json::Value body;  // the answer when it is a JSON object, else null
};

using FormFields = std::vector<std::pair<std::string, std::string>>;

// Fails (kErrMailNotSent) only when no HTTP answer came: the text says why
// ("cannot reach the OAuth provider: Connection refused").
Result<OAuthAnswer> PostTokenRequest(OAuthClient const& client,
                                     FormFields const& form);

}  // namespace nivo::syslib

#endif  // NIVO_SYSLIB_OAUTH_HTTP_H_
