// The administrator's credentials: an API token, an optional password, and
// an optional read-only token for monitoring (/metrics).
//
// Only hashes are kept, in a JSON file of mode 0600:
//   {"token_blake2b": "<hex>", "password_argon2id": "$argon2id$...",
//    "readonly_token_blake2b": "<hex>"}
// Each token is 32 random bytes (base64url, 43 characters), so a fast
// BLAKE2b hash compared in constant time suffices; the password gets
// argon2id, which costs tens of milliseconds and 64 MiB per check: callers
// check passwords one at a time, behind the login throttle.
// REQUIRES: sodium_init() has succeeded.
#ifndef NIVO_WEBAPI_HOST_CREDENTIALS_H_
#define NIVO_WEBAPI_HOST_CREDENTIALS_H_

#include <string>
#include <string_view>

#include "status.h"

namespace nivo::host {

class Credentials {
 public:
  // A missing file gives empty credentials; a malformed one fails.
  static Result<Credentials> Load(std::string const& path);
  Status Save(std::string const& path) const;

  // No way in for the administrator (a read-only token is none).
  bool empty() const { return token_hash_.empty() && password_hash_.empty(); }
  bool has_token() const { return !token_hash_.empty(); }
  bool has_password() const { return !password_hash_.empty(); }

  // Replaces the token with a new random one and returns it; the caller
  // hands it to the administrator once and keeps no copy.
  std::string NewToken();
  bool CheckToken(std::string_view token) const;

  // As NewToken and CheckToken, for the read-only token.
  std::string NewReadOnlyToken();
  bool CheckReadOnlyToken(std::string_view token) const;

  Status SetPassword(std::string_view password);
  bool CheckPassword(std::string_view password) const;

 private:
  std::string token_hash_;      // raw 32 bytes, or empty
  std::string password_hash_;   // crypto_pwhash_str text, or empty
  std::string read_only_hash_;  // raw 32 bytes, or empty
};

// Random bytes as unpadded base64url text.
std::string RandomToken(size_t bytes);

}  // namespace nivo::host

#endif  // NIVO_WEBAPI_HOST_CREDENTIALS_H_
