#include "oauth_providers.h"

#include <vector>

#include "nivo/file.h"
#include "nivo/oauth_keys.h"

namespace nivo::delivery {
namespace {

constexpr char kGoogleScope[] = "https://mail.google.com/";
constexpr char kMicrosoftScope[] =
    "https://outlook.office.com/SMTP.Send offline_access";

std::string WithTenant(std::string url, std::string const& tenant) {
  static std::string const kMark = "{tenant}";
  for (std::size_t at = url.find(kMark); at != std::string::npos;
       at = url.find(kMark, at + tenant.size()))
    url.replace(at, kMark.size(), tenant);
  return url;
}

bool Endpoint(char const* key, char const* fallback, std::string const& tenant,
              std::string* url, std::string* error) {
  std::string value;
  if (!ReadSmtpSetting(key, &value)) {
    *error = "cannot read the SMTP settings file";
    return false;
  }
  *url = WithTenant(value.empty() ? fallback : value, tenant);
  return true;
}

bool Https(std::string const& url) {
  return url.rfind("https://", 0) == 0 && url.size() > 8 &&
         url.find_first_of(" \t\r\n") == std::string::npos;
}

long Seconds(std::string const& text, long fallback) {
  if (text.empty() || text.size() > 4) return fallback;
  long seconds = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fallback;
    seconds = seconds * 10 + (c - '0');
  }
  return seconds >= 1 && seconds <= 3600 ? seconds : fallback;
}

}  // namespace

char const kMicrosoftRevokeAt[] =
    "https://myaccount.microsoft.com/ (work or school account: Apps) or "
    "https://account.live.com/consent/Manage (personal account)";

char const kGoogleRevokeAt[] = "https://myaccount.google.com/permissions";

bool ReadSmtpSetting(char const* key, std::string* value) {
  std::vector<char> buffer(8192, '\0');
  int const read = NLIBCFileGetKeyValue(NIVO_SMTP_CONF, key, buffer.data(),
                                        static_cast<int>(buffer.size()), 0);
  if (read < 0) return false;
  *value = read == 0 ? "" : buffer.data();
  return true;
}

bool IsTenant(std::string const& tenant) {
  if (tenant.empty() || tenant.size() > 128) return false;
  for (char c : tenant) {
    bool const ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

ProviderLoad LoadProvider(std::string const& name,
                          std::string const& tenant_given,
                          CustomEndpoints const& custom, Provider* provider,
                          std::string* error) {
  std::string const tenant = tenant_given.empty() ? "common" : tenant_given;
  if (!IsTenant(tenant)) {
    *error = "the tenant may hold only letters, digits, '-', '.' and '_'";
    return ProviderLoad::kRefused;
  }
  Provider out;
  out.name = name;
  if (name == "google") {
    out.flow = FlowKind::kCode;
    out.scope = kGoogleScope;
    out.google_offline = true;
    if (!Endpoint("oauth_google_authorize_url",
                  NIVO_OAUTH_DEFAULT_GOOGLE_AUTHORIZE_URL, tenant,
                  &out.authorize_url, error) ||
        !Endpoint("oauth_google_token_url", NIVO_OAUTH_DEFAULT_GOOGLE_TOKEN_URL,
                  tenant, &out.token_url, error))
      return ProviderLoad::kUnreadable;
  } else if (name == "microsoft") {
    out.flow = FlowKind::kDevice;
    out.scope = kMicrosoftScope;
    out.revoke_at = kMicrosoftRevokeAt;
    if (!Endpoint("oauth_microsoft_device_url",
                  NIVO_OAUTH_DEFAULT_MICROSOFT_DEVICE_URL, tenant,
                  &out.device_url, error) ||
        !Endpoint("oauth_microsoft_token_url",
                  NIVO_OAUTH_DEFAULT_MICROSOFT_TOKEN_URL, tenant,
                  &out.token_url, error))
      return ProviderLoad::kUnreadable;
  } else if (name == "custom") {
    out.authorize_url = WithTenant(custom.authorize_url, tenant);
    out.device_url = WithTenant(custom.device_url, tenant);
    out.token_url = WithTenant(custom.token_url, tenant);
    out.scope = custom.scope;
    out.flow = out.device_url.empty() ? FlowKind::kCode : FlowKind::kDevice;
    if (out.scope.empty()) {
      *error = "a custom provider needs the scope to ask for";
      return ProviderLoad::kRefused;
    }
    if (out.flow == FlowKind::kCode && out.authorize_url.empty()) {
      *error = "a custom provider needs an authorization or a device endpoint";
      return ProviderLoad::kRefused;
    }
  } else {
    *error = "the provider must be \"google\", \"microsoft\" or \"custom\"";
    return ProviderLoad::kRefused;
  }
  std::string const& start =
      out.flow == FlowKind::kCode ? out.authorize_url : out.device_url;
  if (!Https(start) || !Https(out.token_url)) {
    *error = "the provider's endpoints must be https addresses";
    return ProviderLoad::kRefused;
  }
  *provider = std::move(out);
  return ProviderLoad::kLoaded;
}

HttpLimits LoadLimits() {
  HttpLimits limits;
  std::string value;
  if (ReadSmtpSetting("oauth_ca_file", &value)) limits.ca_file = value;
  if (ReadSmtpSetting("oauth_connect_timeout", &value))
    limits.connect_timeout_seconds = Seconds(value, 10);
  if (ReadSmtpSetting("oauth_timeout", &value))
    limits.timeout_seconds = Seconds(value, 30);
  return limits;
}

}  // namespace nivo::delivery
