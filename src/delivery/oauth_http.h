// One HTTPS POST of a form to an OAuth endpoint (device authorization,
// token or revocation), its JSON answer parsed: the service's one OAuth
// client (NIVOOAuthPostForm, nivo/oauth.h), with the CA file and time limits
// of the SMTP settings.
//
// The certificate is always verified; only https is spoken and redirects
// are not followed. Neither form nor answer is logged or kept.
#ifndef NIVO_DELIVERY_OAUTH_HTTP_H_
#define NIVO_DELIVERY_OAUTH_HTTP_H_

#include <json/value.h>

#include <atomic>
#include <string>

#include "oauth_url.h"

namespace nivo::delivery {

struct HttpAnswer {
  bool reached = false;  // false: no HTTP answer; `error` says why
  std::string error;
  long status = 0;
  Json::Value body;  // the answer when it is a JSON object, else null
};

// `abort`, when given, ends the request early once it reads true (the
// answer is then not reached).
HttpAnswer PostForm(std::string const& url, Fields const& form,
                    std::atomic<bool> const* abort = nullptr);

// The answer's member as text ("" when absent or not a string).
std::string TextMember(Json::Value const& body, char const* name);

// One printable line of at most `max` bytes taken from text a peer sent.
std::string PeerText(std::string const& text, std::size_t max);

}  // namespace nivo::delivery

#endif  // NIVO_DELIVERY_OAUTH_HTTP_H_
