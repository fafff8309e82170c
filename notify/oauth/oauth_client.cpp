/*
 * Gathers the stored OAuth settings into one OAuthClient, ready for a token request. The provider
 * name is read first and decides whether there is a client at all. The remaining values are then
 * read, the secret is decrypted, and the provider table turns name and tenant into the token
 * address. A failed read is passed on as an error, never taken for an absent value.
 */
#include "oauth/oauth_client.h"

#include <utility>

#include "cipher.h"
#include "error_codes.h"
#include "kv_file.h"
#include "nivo/oauth_keys.h"

namespace nivo::syslib {

Result<std::string> ReadSetting(char const* device_path, char const* key) {
  Result<std::optional<std::string>> value = ReadKey(device_path, key);
  if (!value.ok()) return value.status();
  return value.value().value_or("");
}

Result<std::string> ReadSecret(char const* device_path, char const* key) {
  Result<std::string> stored = ReadSetting(device_path, key);
  // An empty value is returned before Decrypt, so a public client without a secret is not an
  // error.
  if (!stored.ok() || stored.value().empty()) return stored;
  return Decrypt(stored.value());
}

Result<std::optional<OAuthClient>> LoadOAuthClient() {
  Result<std::string> provider =
      ReadSetting(NIVO_SMTP_CONF, NIVO_OAUTH_KEY_PROVIDER);
  if (!provider.ok()) return provider.status();
  if (provider.value().empty()) return std::optional<OAuthClient>();

  Result<std::string> tenant =
      ReadSetting(NIVO_SMTP_CONF, NIVO_OAUTH_KEY_TENANT);
  Result<std::string> id =
      ReadSetting(NIVO_SMTP_CONF, NIVO_OAUTH_KEY_CLIENT_ID);
  Result<std::string> secret =
      ReadSecret(NIVO_SMTP_CONF, NIVO_OAUTH_KEY_CLIENT_SECRET);
  // The three reads are checked before any value is used; the first failure in this order is the
  // one reported.
  for (Result<std::string> const* read : {&tenant, &id, &secret}) {
    if (!read->ok()) return read->status();
  }
  // Null makes a "custom" provider use its stored endpoints. A refusal becomes
  // kErrInvalidArgument, an unreadable settings file kErrIo.
  ProviderLookup found =
      LookUpProvider(provider.value(), tenant.value(), nullptr);
  if (found.outcome != ProviderLookup::kLoaded)
    return NIVO_FAILURE(found.outcome == ProviderLookup::kRefused
                            ? kErrInvalidArgument
                            : kErrIo,
                        found.error);
  OAuthClient client;
  client.provider = provider.value();
  client.token_url = std::move(found.endpoints.token_url);
  client.client_id = id.value();
  client.client_secret = secret.value();
  client.limits = LoadOAuthLimits();
  return std::optional<OAuthClient>(std::move(client));
}

}  // namespace nivo::syslib
