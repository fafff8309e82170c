// Storing and removing the device's OAuth sign-in.
//
// The tokens go to storage only through the mail module's own Conf / set
// (and Auth / set while notifications are off), called in-process
// (NIVO::CallAPI) with the other settings as stored, so that the files,
// keys and event records are exactly that method's. Beside them this file
// keeps the provider's settings (nivo/oauth_keys.h): provider, client id,
// the client secret encrypted, tenant, custom endpoints, and the absolute
// expiry of the access token.
#ifndef NIVO_DELIVERY_OAUTH_STORE_H_
#define NIVO_DELIVERY_OAUTH_STORE_H_

#include <string>

#include "oauth_providers.h"

namespace nivo::delivery {

struct SignedIn {
  Provider provider;
  std::string client_id;
  std::string client_secret;  // "" for a public client
  std::string tenant;         // "" for the default
  CustomEndpoints custom;     // for the custom provider
  std::string account;        // the login name: the account's address
  std::string access_token;
  std::string refresh_token;
  long expires_in = 0;             // seconds
  std::string transport = "smtp";  // stored as mail_transport
};

// Stores `signed_in`, and its transport as "mail_transport". False with
// `error` (for people, no secret) when a call or write failed; what was
// written before stays.
bool StoreSignIn(SignedIn const& signed_in, std::string* error);

// What a sign-out did with the provider's grant.
struct SignedOut {
  bool was_on = false;       // an OAuth login was switched off
  bool revoked = false;      // the provider took the refresh token back
  std::string revoke_error;  // why not, when the device tried (for people)
};

// Switches OAuth login off with the other settings as stored, SMTP
// authentication off; changes nothing when OAuth login is not on. The
// tokens are removed from the device first, whatever the provider, so the
// mail module then finds nothing to give back. Google (or a token stored
// without the device's sign-in): before that the refresh token is given
// back at the revocation endpoint the mail module uses ("oauth_revoke_url",
// its CA and time limits), and `out` says whether the provider took it.
// Microsoft and a custom provider have no revocation endpoint.
bool SignOut(SignedOut* out, std::string* error);

// The stored client secret (decrypted) when the stored sign-in used
// `provider` and `client_id`; "" otherwise.
std::string StoredClientSecret(std::string const& provider,
                               std::string const& client_id);

}  // namespace nivo::delivery

#endif  // NIVO_DELIVERY_OAUTH_STORE_H_
