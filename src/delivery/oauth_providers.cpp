/*
 * Reads single keys of the SMTP settings file and turns a record of the service's provider table
 * into a Provider that owns its strings. The C record lives in a guard that frees it on return, so
 * its text is copied out first. The caller's Provider is assigned only after the lookup succeeded.
 */
#include "oauth_providers.h"

#include <vector>

#include "nivo/file.h"
#include "nivo/oauth.h"
#include "nivo/oauth_keys.h"

namespace nivo::delivery {
namespace {

// The provider table's record, released with it.
struct Found {
  NIVO_OAUTH_PROVIDER c{};
  ~Found() { NIVOOAuthProviderFree(&c); }
};

std::string Text(char const* text) { return text != nullptr ? text : ""; }

}  // namespace

char const kMicrosoftRevokeAt[] =
    "https://myaccount.microsoft.com/ (work or school account: Apps) or "
    "https://account.live.com/consent/Manage (personal account)";

char const kGoogleRevokeAt[] = "https://myaccount.google.com/permissions";

bool ReadSmtpSetting(char const* key, std::string* value) {
  std::vector<char> buffer(8192, '\0');
  int const read = NLIBCFileGetKeyValue(NIVO_SMTP_CONF, key, buffer.data(),
                                        static_cast<int>(buffer.size()), 0);
  // A negative result is a failed read and leaves `value` untouched; 0 yields an empty value and
  // still counts as success.
  if (read < 0) return false;
  *value = read == 0 ? "" : buffer.data();
  return true;
}

ProviderLoad LoadProvider(std::string const& name, std::string const& tenant,
                          CustomEndpoints const& custom, Provider* provider,
                          std::string* error) {
  // Borrows the strings of `custom`, which outlive the lookup below.
  NIVO_OAUTH_CUSTOM const typed = {
      custom.authorize_url.c_str(), custom.device_url.c_str(),
      custom.token_url.c_str(), custom.scope.c_str()};
  Found found;
  int const got =
      NIVOOAuthProviderGet(name.c_str(), tenant.c_str(), &typed, &found.c);
  if (got != 0) {
    *error = Text(found.c.error);
    // A failure that carries no text is reported as lack of memory, so `error` is never empty on
    // failure.
    if (error->empty()) *error = "out of memory";
    return got == NIVO_OAUTH_REFUSED ? ProviderLoad::kRefused
                                     : ProviderLoad::kUnreadable;
  }
  Provider out;
  out.name = name;
  out.authorize_url = Text(found.c.authorize_url);
  out.device_url = Text(found.c.device_url);
  out.token_url = Text(found.c.token_url);
  out.scope = Text(found.c.scope);
  // The device endpoint alone decides the flow: when one is present the device grant wins, even if
  // an authorize address is there too.
  out.flow = out.device_url.empty() ? FlowKind::kCode : FlowKind::kDevice;
  out.google_offline = name == NIVO_OAUTH_PROVIDER_GOOGLE;
  if (name == NIVO_OAUTH_PROVIDER_MICROSOFT) out.revoke_at = kMicrosoftRevokeAt;
  *provider = std::move(out);
  return ProviderLoad::kLoaded;
}

}  // namespace nivo::delivery
