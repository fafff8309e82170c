// The administrator's first credential.
//
// When the credentials file holds nothing, a new random token is made, the
// token itself is written once to `token_file` (mode 0600, replacing any
// stale file) and only its hash is stored. `created` tells whether that
// happened; the token never appears in a log line or on the console.
#ifndef NIVO_WEBAPI_HOST_ADMIN_TOKEN_H_
#define NIVO_WEBAPI_HOST_ADMIN_TOKEN_H_

#include <string>

#include "credentials.h"
#include "status.h"

namespace nivo::host {

// "<root>/etc/nivo/webapi-auth.json"
std::string CredentialsPath(std::string const& root);

Result<Credentials> EnsureAdminCredential(std::string const& credentials_path,
                                          std::string const& token_file,
                                          bool* created);

}  // namespace nivo::host

#endif  // NIVO_WEBAPI_HOST_ADMIN_TOKEN_H_
