#include "oauth/oauth_client.h"

#include <string_view>

#include "cipher.h"
#include "error_codes.h"
#include "kv_file.h"
#include "nivo/oauth_keys.h"

namespace nivo::syslib {
namespace {

// Tenants are names or ids ("common", "contoso.onmicrosoft.com", a GUID):
// nothing that could change the address beyond its path segment.
bool IsTenant(std::string const& tenant) {
  if (tenant.empty() || tenant.size() > 128) return false;
  for (char c : tenant) {
    bool const ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string WithTenant(std::string url, std::string const& tenant) {
  static constexpr std::string_view kMark = "{tenant}";
  for (std::size_t at = url.find(kMark); at != std::string::npos;
       at = url.find(kMark, at + tenant.size())) {
    url.replace(at, kMark.size(), tenant);
  }
  return url;
}

}  // namespace

Result<std::string> ReadSetting(char const* device_path, char const* key) {
  Result<std::optional<std::string>> value = ReadKey(device_path, key);
  if (!value.ok()) return value.status();
  return value.value().value_or("");
}

Result<std::string> ReadSecret(char const* device_path, char const* key) {
  Result<std::string> stored = ReadSetting(device_path, key);
  if (!stored.ok() || stored.value().empty()) return stored;
  return Decrypt(stored.value());
}

long SecondsSetting(std::string const& text, long fallback, long max) {
  if (text.empty() || text.size() > 10) return fallback;
  long seconds = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fallback;
    seconds = seconds * 10 + (c - '0');
  }
  return seconds >= 1 && seconds <= max ? seconds : fallback;
}

Result<std::optional<OAuthClient>> LoadOAuthClient() {
  Result<std::string> provider = ReadSetting(NIVO_SMTP_CONF, "oauth_provider");
  if (!provider.ok()) return provider.status();
  if (provider.value().empty()) return std::optional<OAuthClient>();

  OAuthClient client;
  client.provider = provider.value();
  std::string token_key;
  char const* fallback = "";
  if (client.provider == "google") {
    token_key = "oauth_google_token_url";
    fallback = NIVO_OAUTH_DEFAULT_GOOGLE_TOKEN_URL;
  } else if (client.provider == "microsoft") {
    token_key = "oauth_microsoft_token_url";
    fallback = NIVO_OAUTH_DEFAULT_MICROSOFT_TOKEN_URL;
  } else if (client.provider == "custom") {
    token_key = "oauth_custom_token_url";
  } else {
    return NIVO_FAILURE(kErrInvalidArgument,
                        "unknown OAuth provider in the SMTP settings");
  }
  Result<std::string> url = ReadSetting(NIVO_SMTP_CONF, token_key.c_str());
  Result<std::string> tenant = ReadSetting(NIVO_SMTP_CONF, "oauth_tenant");
  Result<std::string> id = ReadSetting(NIVO_SMTP_CONF, "oauth_client_id");
  Result<std::string> secret =
      ReadSecret(NIVO_SMTP_CONF, "oauth_client_secret");
  Result<std::string> ca = ReadSetting(NIVO_SMTP_CONF, "oauth_ca_file");
  Result<std::string> connect =
      ReadSetting(NIVO_SMTP_CONF, "oauth_connect_timeout");
  Result<std::string> total = ReadSetting(NIVO_SMTP_CONF, "oauth_timeout");
  for (Result<std::string> const* read :
       {&url, &tenant, &id, &secret, &ca, &connect, &total}) {
    if (!read->ok()) return read->status();
  }
  std::string const tenant_name =
      tenant.value().empty() ? "common" : tenant.value();
  if (!IsTenant(tenant_name))
    return NIVO_FAILURE(kErrInvalidArgument,
                        "the OAuth tenant holds characters a tenant cannot");
  client.token_url =
      WithTenant(url.value().empty() ? fallback : url.value(), tenant_name);
  if (client.token_url.rfind("https://", 0) != 0)
    return NIVO_FAILURE(kErrInvalidArgument,
                        "the OAuth token endpoint is not an https address");
  client.client_id = id.value();
  client.client_secret = secret.value();
  client.ca_file = ca.value();
  client.connect_timeout_seconds = SecondsSetting(connect.value(), 10, 3600);
  client.timeout_seconds = SecondsSetting(total.value(), 30, 3600);
  return std::optional<OAuthClient>(std::move(client));
}

}  // namespace nivo::syslib
