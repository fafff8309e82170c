// "NIVO.Core.Notification.Mail.OAuth" v1: start, finish, status, cancel.
// start takes an optional "transport" ("smtp", "graph" with microsoft,
// "gmail" with google): the way mail goes out once signed in.
//
// Errors: 4600 a parameter was refused, 4601 the sign-in failed; both with
// {"err_msg": "<why, for people>"}. No answer carries a token or the client
// secret.
#include <syslog.h>

#include <string>

#include "delivery_module.h"
#include "nivo/mail_transport_keys.h"
#include "nivo/oauth.h"
#include "nivo/oauth_keys.h"
#include "oauth_flow.h"

namespace {

using nivo::delivery::Outcome;

constexpr int kBadParameter = 4600;
// Compared with the text's size in bytes: 1024 passes, 1025 is refused.
constexpr std::size_t kMaxText = 1024;

// Turns an Outcome into the API's answer: data on code 0, otherwise the code with the message as
// err_msg.
void Answer(Outcome const& outcome, NIVO::APIResponse* response) {
  if (outcome.code == 0) {
    response->SetSuccess(outcome.data);
    return;
  }
  Json::Value data(Json::objectValue);
  data["err_msg"] = outcome.message;
  response->SetError(outcome.code, data);
}

// Refuses a parameter before the sign-in code is reached. It answers through an Outcome, so these
// errors look the same to the client as those from StartSignIn.
void Refuse(std::string const& message, NIVO::APIResponse* response) {
  syslog(LOG_ERR, "oauth sign-in: %s", message.c_str());
  Outcome outcome;
  outcome.code = kBadParameter;
  outcome.message = message;
  Answer(outcome, response);
}

// Spaces, empty text and bytes from 0x80 up pass, so UTF-8 is accepted; tabs and line breaks are
// not. The unsigned type keeps those high bytes from counting as negative and so as below 0x20.
bool Clean(std::string const& text) {
  if (text.size() > kMaxText) return false;
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

// Reads an optional text parameter; false (after answering) when it is
// present and not a clean string.
bool OptionalText(NIVO::APIRequest* request, char const* name,
                  std::string* value, NIVO::APIResponse* response) {
  // Absent and null both leave *value as the caller set it, which is how transport keeps its
  // default "smtp".
  if (!request->HasParam(name)) return true;
  Json::Value const param = request->GetParam(name, Json::Value());
  if (param.isNull()) return true;
  // The type is checked first because asString() would turn a number into text and throws for an
  // object or array.
  if (!param.isString() || !Clean(param.asString())) {
    Refuse(std::string("Bad parameter. ") + name +
               " must be text of at most 1024 characters without control "
               "characters",
           response);
    // The response is already filled in, so the caller must return without answering again.
    return false;
  }
  *value = param.asString();
  return true;
}

}  // namespace

// Reads the parameters, checks how they fit together and passes them to StartSignIn. The chain of
// || stops at the first refused parameter, so the response is set once.
void OAuthStart_v1(NIVO::APIRequest* request, NIVO::APIResponse* response) {
  nivo::delivery::StartParams params;
  if (!OptionalText(request, "provider", &params.provider, response) ||
      !OptionalText(request, "client_id", &params.client_id, response) ||
      !OptionalText(request, "client_secret", &params.client_secret,
                    response) ||
      !OptionalText(request, "tenant", &params.tenant, response) ||
      !OptionalText(request, "user", &params.user, response) ||
      !OptionalText(request, "redirect_uri", &params.redirect_uri, response) ||
      !OptionalText(request, "authorize_url", &params.custom.authorize_url,
                    response) ||
      !OptionalText(request, "device_url", &params.custom.device_url,
                    response) ||
      !OptionalText(request, "token_url", &params.custom.token_url, response) ||
      !OptionalText(request, "scope", &params.custom.scope, response) ||
      !OptionalText(request, "transport", &params.transport, response))
    return;
  // An empty text in the request overwrites the default, so it is turned back into "smtp" here.
  if (params.transport.empty()) params.transport = NIVO_MAIL_TRANSPORT_SMTP;
  if (params.provider != NIVO_OAUTH_PROVIDER_GOOGLE &&
      params.provider != NIVO_OAUTH_PROVIDER_MICROSOFT &&
      params.provider != NIVO_OAUTH_PROVIDER_CUSTOM)
    return Refuse(
        "Bad parameter. provider must be \"google\", \"microsoft\" or "
        "\"custom\"",
        response);
  // Each mail API is its own provider's: Graph signs in with Microsoft,
  // Gmail with Google.
  bool const transport_fits =
      params.transport == NIVO_MAIL_TRANSPORT_SMTP ||
      (params.transport == NIVO_MAIL_TRANSPORT_GRAPH &&
       params.provider == NIVO_OAUTH_PROVIDER_MICROSOFT) ||
      (params.transport == NIVO_MAIL_TRANSPORT_GMAIL &&
       params.provider == NIVO_OAUTH_PROVIDER_GOOGLE);
  // For example, "graph" with "google" is refused here, while "smtp" goes with each of the three
  // providers.
  if (!transport_fits)
    return Refuse(
        "Bad parameter. transport must be \"smtp\", \"graph\" with "
        "provider microsoft, or \"gmail\" with provider google",
        response);
  if (params.client_id.empty())
    return Refuse(
        "Bad parameter. client_id: give the OAuth client id registered with "
        "the provider",
        response);
  // Optional, so an empty tenant passes and is left to the provider's loading.
  if (!params.tenant.empty() && !NIVOOAuthIsTenant(params.tenant.c_str()))
    return Refuse(
        "Bad parameter. tenant may hold only letters, digits, '-', '.' and "
        "'_'",
        response);
  // When given, the address also goes to the provider as login_hint in the code grant.
  if (!params.user.empty() && !NIVO::APIValidator::IsEMail(params.user))
    return Refuse("Bad parameter. user must be the account's mail address",
                  response);
  // In the device grant this call waits for the provider's answer; in the code grant it just
  // prepares the address for the browser.
  Answer(nivo::delivery::StartSignIn(params), response);
}

// The parameter is read as optional text, so a missing, null or empty one meets the same refusal
// below, which tells the user what to paste.
void OAuthFinish_v1(NIVO::APIRequest* request, NIVO::APIResponse* response) {
  std::string redirect_url;
  if (!OptionalText(request, "redirect_url", &redirect_url, response)) return;
  if (redirect_url.empty())
    return Refuse(
        "Bad parameter. redirect_url: paste the address the browser ended on",
        response);
  Answer(nivo::delivery::FinishSignIn(redirect_url), response);
}

// Takes no parameters, and a failed sign-in is still a successful answer: its reason is in the
// data, under state "failed".
void OAuthStatus_v1(NIVO::APIRequest*, NIVO::APIResponse* response) {
  Answer(nivo::delivery::SignInStatus(), response);
}

void OAuthCancel_v1(NIVO::APIRequest* request, NIVO::APIResponse* response) {
  // Left out, it counts as false, and the call just ends a pending flow. The text "true" or the
  // number 1 is refused rather than converted, since true also switches the OAuth login off.
  Json::Value const sign_out = request->GetParam("sign_out", false);
  if (!sign_out.isBool())
    return Refuse("Bad parameter. sign_out must be true or false", response);
  Answer(nivo::delivery::CancelSignIn(sign_out.asBool()), response);
}
