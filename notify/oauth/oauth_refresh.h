// The access token of the device's own OAuth sign-in, refreshed when needed,
// for a send with OAuth login (auth_type 2).
//
// A record's token is "the stored login" when the device signed in itself
// (oauth_client.h) and the record carries no token, the stored record's
// token, or the current access token: then the current access token is
// used, refreshed first when it is missing or expires within
// NIVO_OAUTH_REFRESH_MARGIN seconds, or when `rejected` names it (the SMTP
// server just refused it). Any other token (one typed for a test mail) is
// used as it is.
//
// The refresh sends the stored refresh token to the token endpoint and
// stores the new access token (encrypted), its lifetime and absolute expiry,
// and a rotated refresh token (encrypted) before anything else. It runs
// under an exclusive lock on "/tmp/nivosmtpoauth.lock", shared by every
// thread and process, so that concurrent senders refresh once and the rest
// take the token it stored. Its writes go to the files at once, outside any
// write batch of the calling thread, so that no other sender can read a
// refresh token the provider has already replaced.
//
// When the provider refuses the refresh token (invalid_grant: revoked,
// expired, password changed) the sign-in is marked "sign_in_again"
// (oauth_state), one event record and one system-log line are written, and
// every later send fails at once with kSignInAgain until a new sign-in.
// Nothing here logs or returns a token in a text.
#ifndef NIVO_SYSLIB_OAUTH_REFRESH_H_
#define NIVO_SYSLIB_OAUTH_REFRESH_H_

#include <string>

namespace nivo::syslib {

enum class OAuthFailure {
  kNone,
  kTransient,    // the provider could not be reached or failed; try later
  kSignInAgain,  // the stored sign-in is no longer valid
  kRefused,      // the client settings are refused or unreadable
};

struct OAuthLogin {
  bool managed = false;  // false: use the record's token as it is
  std::string token;     // the access token to present, when managed
  OAuthFailure failure = OAuthFailure::kNone;
  std::string text;  // why not: "login failed: <reason>" (no secret)
};

// `given` is the record's token; `rejected` a token the server refused just
// now ("" for none). Thread-safe.
OAuthLogin PrepareOAuthLogin(std::string const& given,
                             std::string const& rejected);

// Marks the stored sign-in "sign_in_again" for `reason` (one line for
// people, no secret), as a refused refresh token does: for a mail API that
// refused a token renewed just now. The mark is written at once, outside
// any write batch of the calling thread. Thread-safe; never throws.
void MarkOAuthSignInAgain(std::string const& reason);

}  // namespace nivo::syslib

#endif  // NIVO_SYSLIB_OAUTH_REFRESH_H_
