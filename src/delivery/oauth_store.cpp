/*
 * Writes a finished sign-in into the mail settings and takes it out again. Both directions read
 * the current settings through the mail API, rebuild them as parameters, change the login and
 * OAuth parts and send them back; keys that API does not carry are written straight to the
 * settings files. The steps run in a fixed order and stop at the first failure, without rolling
 * back what was already written. Secrets are encrypted by Seal before they are stored here and
 * come back through Unseal. Signing out offers a Google refresh token to the provider before
 * erasing it, since the token is needed for that request.
 */
#include "oauth_store.h"

#include <sodium.h>

#include <ctime>
#include <vector>

#include "nivo/crypt.h"
#include "nivo/file.h"
#include "nivo/mail.h"
#include "nivo/mail_transport_keys.h"
#include "nivo/oauth_keys.h"
#include "nivo/webapi.h"
#include "oauth_http.h"

namespace nivo::delivery {
namespace {

constexpr char kConfApi[] = "NIVO.Core.Notification.Mail.Conf";
constexpr char kAuthApi[] = "NIVO.Core.Notification.Mail.Auth";
constexpr char kTransportApi[] = "NIVO.Core.Notification.Mail.Transport";
constexpr char kLineFormat[] = "%s=\"%s\"\n";

// Runs one version 1 method in-process and keeps two failures apart in `error`: the call could not
// be made, or the method answered with an error code. `data` may be null when the caller needs no
// answer, as with the set calls here.
bool Call(char const* api, char const* method, Json::Value const& params,
          Json::Value* data, std::string* error) {
  NIVO::APIResponse response;
  if (!NIVO::CallAPI(api, 1, method, params, &response)) {
    *error = std::string("the mail settings cannot be reached (") + api + " " +
             method + ")";
    return false;
  }
  if (!response.IsSuccess()) {
    *error = std::string("the mail settings refused the change (") + api + " " +
             method + ": error " + std::to_string(response.GetErrorCode()) +
             ")";
    return false;
  }
  if (data != nullptr) *data = response.GetData();
  return true;
}

// The stored settings as Conf / set takes them, so that a set changes only
// what the caller adds.
Json::Value StoredSettings(Json::Value const& got) {
  Json::Value params(Json::objectValue);
  params["enable_mail"] = got.get("enable_mail", false).asBool();
  // With notifications off only this flag is returned; both callers then send the login through
  // Auth / set instead.
  if (!params["enable_mail"].asBool()) return params;
  params["smtp_info"] = got["smtp_info"];
  Json::Value mail(Json::arrayValue);
  // Entries that are not strings or are empty are dropped: ["a@b", ""] goes back as ["a@b"].
  for (Json::Value const& address : got["mail"])
    if (address.isString() && !address.asString().empty()) mail.append(address);
  params["mail"] = mail;
  params["send_welcome_mail"] = got.get("send_welcome_mail", false).asBool();
  // Copied only when present, so that an absent key is not sent as null.
  for (char const* name : {"subject_prefix", "sender_name", "sender_mail"})
    if (got.isMember(name)) params[name] = got[name];
  return params;
}

bool SetKey(char const* path, char const* key, std::string const& value,
            std::string* error) {
  if (NLIBCFileSetKeyValue(path, key, value.c_str(), kLineFormat) < 0) {
    *error = std::string("cannot store ") + key;
    return false;
  }
  return true;
}

// Encrypts `plain` into text that fits the settings file. A return of 0 from the cipher call means
// failure, and `sealed` is then left alone.
bool Seal(std::string const& plain, std::string* sealed, std::string* error) {
  std::vector<char> out(4096, '\0');
  if (NLIBCryptSzEncrypt(plain.c_str(), out.data(),
                         static_cast<int>(out.size())) == 0) {
    *error = "cannot encrypt a secret of the sign-in";
    return false;
  }
  *sealed = out.data();
  return true;
}

// The plain text of a secret Seal made; false when it does not decrypt.
bool Unseal(std::string const& sealed, std::string* plain) {
  std::vector<char> out(4096, '\0');
  bool const ok = NLIBCryptSzDecrypt(sealed.c_str(), out.data(),
                                     static_cast<int>(out.size())) != 0;
  if (ok) plain->assign(out.data());
  // Runs on failure too, because the buffer may hold part of the plain text by then.
  sodium_memzero(out.data(), out.size());
  return ok;
}

// The stored refresh token, decrypted ("" when none is stored).
bool StoredRefreshToken(std::string* token, std::string* error) {
  std::string sealed;
  if (!ReadSmtpSetting(NIVO_OAUTH_KEY_REFRESH_TOKEN, &sealed)) {
    *error = "cannot read the SMTP settings file";
    return false;
  }
  token->clear();
  // An empty stored value skips decryption and leaves `token` empty, which is success: the caller
  // reads it as nothing to revoke.
  if (sealed.empty() || Unseal(sealed, token)) return true;
  *error = "cannot decrypt the stored refresh token";
  return false;
}

// Gives `token` back to the provider; true when it answered HTTP 200,
// else `why` says what happened.
bool Revoke(std::string const& token, std::string* why) {
  std::string url;
  // An unreadable file and a missing key are treated alike: both fall back to the default Google
  // endpoint.
  if (!ReadSmtpSetting(NIVO_OAUTH_KEY_REVOKE_URL, &url) || url.empty())
    url = NIVO_OAUTH_DEFAULT_GOOGLE_REVOKE_URL;
  // Two kinds of failure follow: no answer at all, where the transport error is passed on, and an
  // answer other than 200, where the provider's own "error" member is added if it sent one.
  HttpAnswer const answer = PostForm(url, {{"token", token}});
  if (!answer.reached) {
    *why = answer.error;
    return false;
  }
  if (answer.status != 200) {
    std::string const reason = TextMember(answer.body, "error");
    *why = "the provider answered HTTP " + std::to_string(answer.status) +
           (reason.empty() ? "" : " (" + PeerText(reason, 100) + ")");
    return false;
  }
  return true;
}

// Through the Transport API, so that a change of the way mail goes out
// writes its event record as a change made on the page does.
bool StoreMailTransport(std::string const& transport, std::string* error) {
  Json::Value params(Json::objectValue);
  params[NIVO_MAIL_KEY_TRANSPORT] = transport;
  return Call(kTransportApi, "set", params, nullptr, error);
}

}  // namespace

// Works in three stages: the login and tokens through the mail API, then the provider's settings
// key by key, and last the transport. The transport therefore changes only once everything the
// sign-in needs has been stored.
bool StoreSignIn(SignedIn const& signed_in, std::string* error) {
  Json::Value got;
  if (!Call(kConfApi, "get", Json::Value(), &got, error)) return false;
  Json::Value params = StoredSettings(got);
  Json::Value auth(Json::objectValue);
  auth["enable"] = true;
  auth["user"] = signed_in.account;
  auth["pass"] = signed_in.access_token;
  // While notifications are on, the login travels in the same Conf / set as the tokens.
  if (params["enable_mail"].asBool()) {
    params["smtp_auth"] = auth;
  } else {
    // Conf / set reads no login while notifications are off: it keeps the
    // stored one, so that is stored first.
    Json::Value auth_params(Json::objectValue);
    auth_params["smtp_auth"] = auth;
    if (!Call(kAuthApi, "set", auth_params, nullptr, error)) return false;
  }
  params["enable_oauth"] = true;
  Json::Value oauth(Json::objectValue);
  oauth["refresh_token"] = signed_in.refresh_token;
  oauth["expires_in"] = std::to_string(signed_in.expires_in);
  params["smtp_oauth"] = oauth;
  if (!Call(kConfApi, "set", params, nullptr, error)) return false;

  std::string secret;
  // A public client has no secret, so nothing is encrypted and `secret` stays empty;
  // StoredClientSecret reads an empty value as no secret.
  if (!signed_in.client_secret.empty() &&
      !Seal(signed_in.client_secret, &secret, error))
    return false;
  // The provider gives a duration, which means nothing later without its start, so the end is
  // stored: 3600 seconds received at time 1000 become 4600.
  long const expires_at =
      static_cast<long>(std::time(nullptr)) + signed_in.expires_in;
  CustomEndpoints const& custom = signed_in.custom;
  // The && chain stops at the first write that fails, so `error` names that key. Custom endpoints
  // are written only for the custom provider; for another provider the chain leaves the stored
  // ones as they are.
  return SetKey(NIVO_OAUTH_CONF, NIVO_OAUTH_KEY_ACCESS_EXPIRES_AT,
                std::to_string(expires_at), error) &&
         SetKey(NIVO_SMTP_CONF, NIVO_OAUTH_KEY_PROVIDER,
                signed_in.provider.name, error) &&
         SetKey(NIVO_SMTP_CONF, NIVO_OAUTH_KEY_CLIENT_ID, signed_in.client_id,
                error) &&
         SetKey(NIVO_SMTP_CONF, NIVO_OAUTH_KEY_CLIENT_SECRET, secret, error) &&
         SetKey(NIVO_SMTP_CONF, NIVO_OAUTH_KEY_TENANT, signed_in.tenant,
                error) &&
         (signed_in.provider.name != NIVO_OAUTH_PROVIDER_CUSTOM ||
          (SetKey(NIVO_SMTP_CONF, NIVO_OAUTH_KEY_CUSTOM_AUTHORIZE_URL,
                  custom.authorize_url, error) &&
           SetKey(NIVO_SMTP_CONF, NIVO_OAUTH_KEY_CUSTOM_DEVICE_URL,
                  custom.device_url, error) &&
           SetKey(NIVO_SMTP_CONF, NIVO_OAUTH_KEY_CUSTOM_TOKEN_URL,
                  custom.token_url, error) &&
           SetKey(NIVO_SMTP_CONF, NIVO_OAUTH_KEY_CUSTOM_SCOPE, custom.scope,
                  error))) &&
         SetKey(NIVO_SMTP_CONF, NIVO_OAUTH_KEY_STATE, "", error) &&
         SetKey(NIVO_SMTP_CONF, NIVO_OAUTH_KEY_STATE_REASON, "", error) &&
         SetKey(NIVO_SMTP_CONF, NIVO_OAUTH_KEY_REFUSED_TOKEN, "", error) &&
         StoreMailTransport(signed_in.transport, error);
}

bool SignOut(SignedOut* out, std::string* error) {
  *out = SignedOut();
  // Only an OAuth login is switched off; a password login stays as it is.
  _tag_NIVO_MAIL_ mail{};
  // The one field needed is copied out before the record is freed, and the record is freed whether
  // or not the read succeeded.
  bool const read = NIVOMailGet(&mail) >= 0;
  int const auth_type = mail.auth_type;
  NIVOMailFree(&mail);
  if (!read) {
    *error = "cannot read the mail settings";
    return false;
  }
  // Success with `was_on` still false tells the caller that no OAuth login was active and nothing
  // was changed.
  if (auth_type != 2) return true;
  out->was_on = true;
  std::string provider;
  if (!ReadSmtpSetting(NIVO_OAUTH_KEY_PROVIDER, &provider)) {
    *error = "cannot read the SMTP settings file";
    return false;
  }
  // An empty provider name takes the Google path as well. For other providers `revoked` stays
  // false and `revoke_error` empty, because no attempt is made.
  if (provider == NIVO_OAUTH_PROVIDER_GOOGLE || provider.empty()) {
    std::string token;
    // A token that cannot be read or decrypted ends the sign-out before anything has been changed.
    // A refusal by the provider does not: it is only noted in `out`.
    if (!StoredRefreshToken(&token, error)) return false;
    // Nothing stored is nothing left to withdraw.
    out->revoked = token.empty() || Revoke(token, &out->revoke_error);
    sodium_memzero(token.data(), token.size());
  }
  // The tokens leave the device whatever the provider said: the module
  // then finds nothing to give back (and never sends a Microsoft or custom
  // provider's token to Google's endpoint), and a grant the provider did
  // not take back is withdrawn at its account page.
  std::string empty;
  if (!Seal("", &empty, error) ||
      !SetKey(NIVO_SMTP_CONF, NIVO_OAUTH_KEY_REFRESH_TOKEN, empty, error) ||
      !SetKey(NIVO_OAUTH_CONF, NIVO_OAUTH_KEY_ACCESS_TOKEN, empty, error) ||
      !SetKey(NIVO_OAUTH_CONF, NIVO_OAUTH_KEY_EXPIRE_IN, "", error) ||
      !SetKey(NIVO_OAUTH_CONF, NIVO_OAUTH_KEY_ACCESS_EXPIRES_AT, "", error))
    return false;
  // Read only now, after the tokens were replaced, so that the set below sends back the settings
  // as they stand at this point.
  Json::Value got;
  if (!Call(kConfApi, "get", Json::Value(), &got, error)) return false;
  Json::Value params = StoredSettings(got);
  params["enable_oauth"] = false;
  if (params["enable_mail"].asBool()) {
    Json::Value auth(Json::objectValue);
    auth["enable"] = false;
    params["smtp_auth"] = auth;
  }
  if (!Call(kConfApi, "set", params, nullptr, error)) return false;
  // With notifications off the login is switched off by its own call, here after Conf / set has
  // turned OAuth off.
  if (!params["enable_mail"].asBool()) {
    Json::Value auth_params(Json::objectValue);
    Json::Value auth(Json::objectValue);
    auth["enable"] = false;
    auth_params["smtp_auth"] = auth;
    if (!Call(kAuthApi, "set", auth_params, nullptr, error)) return false;
  }
  return SetKey(NIVO_SMTP_CONF, NIVO_OAUTH_KEY_STATE, "", error) &&
         SetKey(NIVO_SMTP_CONF, NIVO_OAUTH_KEY_STATE_REASON, "", error);
}

// Provider and client id must both match the stored sign-in, so a secret is not handed out for a
// different client. A failed read, a mismatch, an empty value and a failed decryption all give the
// same empty result.
std::string StoredClientSecret(std::string const& provider,
                               std::string const& client_id) {
  std::string stored_provider;
  std::string stored_id;
  std::string sealed;
  if (!ReadSmtpSetting(NIVO_OAUTH_KEY_PROVIDER, &stored_provider) ||
      !ReadSmtpSetting(NIVO_OAUTH_KEY_CLIENT_ID, &stored_id) ||
      !ReadSmtpSetting(NIVO_OAUTH_KEY_CLIENT_SECRET, &sealed) ||
      stored_provider != provider || stored_id != client_id || sealed.empty())
    return "";
  std::string secret;
  return Unseal(sealed, &secret) ? secret : "";
}

}  // namespace nivo::delivery
