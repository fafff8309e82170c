// The OAuth providers the device signs in with, as the service's provider
// table gives them (NIVOOAuthProviderGet, nivo/oauth.h: endpoints, tenant,
// scope), and what only the sign-in adds to them.
//
//   google     code grant with PKCE; access_type=offline so that a refresh
//              token is issued; server smtp.gmail.com:587 STARTTLS
//   microsoft  device grant; tenant "common" unless given; server
//              smtp.office365.com:587 STARTTLS
//   custom     the endpoints and scope the administrator types: the
//              device grant when a device endpoint is given, else the code
//              grant
#ifndef NIVO_DELIVERY_OAUTH_PROVIDERS_H_
#define NIVO_DELIVERY_OAUTH_PROVIDERS_H_

#include <string>

namespace nivo::delivery {

enum class FlowKind { kCode, kDevice };

struct Provider {
  std::string name;  // "google", "microsoft", "custom"
  FlowKind flow = FlowKind::kCode;
  std::string authorize_url;  // code grant
  std::string device_url;     // device grant
  std::string token_url;
  std::string scope;
  bool google_offline = false;  // access_type=offline, prompt=consent
  // Where the administrator withdraws the grant when the provider has no
  // revocation endpoint ("" when the device revokes it itself).
  std::string revoke_at;
};

// Where a Microsoft grant is withdrawn.
extern char const kMicrosoftRevokeAt[];
// Where a Google grant is withdrawn when giving its token back failed.
extern char const kGoogleRevokeAt[];

// What the administrator typed for a custom provider.
struct CustomEndpoints {
  std::string authorize_url;
  std::string device_url;
  std::string token_url;
  std::string scope;
};

// What LoadProvider found: the provider, a request it refuses, or settings
// it cannot read (the device's fault, not the caller's).
enum class ProviderLoad { kLoaded, kRefused, kUnreadable };

// The provider `name` with its endpoints as the settings give them (for
// "custom": as `custom` gives them), the tenant filled in. kRefused with
// `error` set for an unknown name, a tenant that is not a plain name, or a
// missing or non-https endpoint; kUnreadable with `error` set when the
// settings cannot be read.
ProviderLoad LoadProvider(std::string const& name, std::string const& tenant,
                          CustomEndpoints const& custom, Provider* provider,
                          std::string* error);

// A key of the SMTP settings file ("" when absent); false when the file
// cannot be read.
bool ReadSmtpSetting(char const* key, std::string* value);

}  // namespace nivo::delivery

#endif  // NIVO_DELIVERY_OAUTH_PROVIDERS_H_
