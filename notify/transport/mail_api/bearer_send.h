// One request to a mail API with the device's OAuth access token as a
// bearer token: the token renewed before it expires, and once more when
// the API answers 401.
#ifndef NIVO_NOTIFY_TRANSPORT_MAIL_API_BEARER_SEND_H_
#define NIVO_NOTIFY_TRANSPORT_MAIL_API_BEARER_SEND_H_

#include <functional>
#include <string>

#include "transport/http/http_request.h"
#include "transport/transport.h"

namespace nivo::syslib::mailqueue {

// Builds the request that carries `token`.
using BearerRequest =
    std::function<notify::http::HttpRequest(std::string const& token)>;

// Sends build(token) for the stored sign-in's access token
// (PrepareOAuthLogin; `given` is the record's token, which is used as it is
// when the device did not sign in itself). A 401 renews the token once and
// sends again; a second 401 marks the sign-in "sign_in_again"
// (MarkOAuthSignInAgain) and answers kSettingsRefused at the "login" stage,
// as a refused SMTP login. Other answers are classed as an HTTP channel's
// (http_outcome.h). `api` names the service in texts ("Microsoft Graph").
// No text holds a token.
Attempt SendWithBearer(BearerRequest const& build, std::string const& given,
                       char const* api);

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_NOTIFY_TRANSPORT_MAIL_API_BEARER_SEND_H_
