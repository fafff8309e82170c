// The device's own OAuth client, as the sign-in stored it (nivo/oauth_keys.h):
// what the library needs to refresh the access token before a send.
#ifndef NIVO_SYSLIB_OAUTH_CLIENT_H_
#define NIVO_SYSLIB_OAUTH_CLIENT_H_

#include <optional>
#include <string>

#include "oauth/oauth_provider.h"
#include "result.h"

namespace nivo::syslib {

struct OAuthClient {
  std::string provider;   // "google", "microsoft" or "custom"
  std::string token_url;  // with the tenant filled in
  std::string client_id;
  std::string client_secret;  // decrypted; "" for a public client
  OAuthLimits limits;
};

// The stored client; nullopt when the device holds no sign-in of its own
// (no "oauth_provider"). Fails when the settings cannot be read, the secret
// cannot be decrypted, or the provider table refuses the stored provider
// (oauth_provider.h).
Result<std::optional<OAuthClient>> LoadOAuthClient();

// A value of one of the settings files, "" when absent.
Result<std::string> ReadSetting(char const* device_path, char const* key);

// A decrypted value, "" when absent or empty.
Result<std::string> ReadSecret(char const* device_path, char const* key);

}  // namespace nivo::syslib

#endif  // NIVO_SYSLIB_OAUTH_CLIENT_H_
