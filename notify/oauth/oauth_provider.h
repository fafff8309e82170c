// The OAuth providers the device signs in with, and the limits of every
// request to one: the one table behind the token refresh and, through
// nivo/oauth.h, the sign-in (NIVOOAuthProviderGet says what it gives).
//
//   google     code grant; scope "https://mail.google.com/"
//   microsoft  device grant; scope
//              "https://outlook.office.com/SMTP.Send offline_access"
//   custom     the endpoints and scope the administrator typed: the device
//              grant when a device endpoint is given, else the code grant
#ifndef NIVO_SYSLIB_OAUTH_PROVIDER_H_
#define NIVO_SYSLIB_OAUTH_PROVIDER_H_

#include <string>
#include <string_view>

#include "nivo/oauth_keys.h"

namespace nivo::syslib {

struct ProviderEndpoints {
  std::string authorize_url;  // "" for a device grant
  std::string device_url;     // "" for a code grant
  std::string token_url;
  std::string scope;
};

struct ProviderLookup {
  enum Outcome { kLoaded, kRefused, kUnreadable } outcome = kRefused;
  ProviderEndpoints endpoints;  // when kLoaded
  std::string error;            // why not, one line for people
};

// The endpoints of `name` for `tenant` ("" for "common"), "{tenant}"
// replaced; `custom` gives a custom provider's endpoints (nullptr: the
// stored oauth_custom_* keys). kRefused for an unknown name, a tenant that
// is not IsTenant, a custom provider without a scope or start endpoint, or
// a start or token endpoint that is not an https address; kUnreadable when
// the SMTP settings cannot be read.
ProviderLookup LookUpProvider(std::string const& name,
                              std::string const& tenant,
                              ProviderEndpoints const* custom);

// True for 1 to 128 letters, digits, '-', '.', '_': a tenant name or id,
// nothing that could change an address beyond its path segment.
bool IsTenant(std::string_view tenant);

struct OAuthLimits {
  std::string ca_file;  // "" for the system's trust store
  long connect_timeout_seconds = NIVO_OAUTH_DEFAULT_CONNECT_TIMEOUT;
  long timeout_seconds = NIVO_OAUTH_DEFAULT_TIMEOUT;
};

// oauth_ca_file, oauth_connect_timeout and oauth_timeout of the SMTP
// settings; the default for each that is absent, malformed or unreadable.
OAuthLimits LoadOAuthLimits();

}  // namespace nivo::syslib

#endif  // NIVO_SYSLIB_OAUTH_PROVIDER_H_
