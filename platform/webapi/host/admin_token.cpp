/*
 * Returns the stored credentials or, when the store is empty, makes the first token, writes it out
 * and then saves the credentials that accept it.
 */
#include "admin_token.h"

#include <sodium.h>
#include <unistd.h>

#include "secure_file.h"

namespace nivo::host {

std::string CredentialsPath(std::string const& root) {
  return root + "/etc/nivo/webapi-auth.json";
}

Result<Credentials> EnsureAdminCredential(std::string const& credentials_path,
                                          std::string const& token_file,
                                          bool* created) {
  *created = false;
  Result<Credentials> loaded = Credentials::Load(credentials_path);
  // A load error also ends here, so a new credential does not overwrite a file that could not be
  // loaded.
  if (!loaded.ok() || !loaded.value().empty()) return loaded;
  Credentials credentials = loaded.value();
  std::string token = credentials.NewToken();
  // The token file first: a stored hash without its token would lock the
  // administrator out.
  Status written = WriteFileAtomic(token_file, token + "\n", 0600);
  sodium_memzero(token.data(), token.size());
  if (!written.ok()) return written;
  Status saved = credentials.Save(credentials_path);
  if (!saved.ok()) {
    // The credentials were not saved, so the token in this file would not be accepted later.
    unlink(token_file.c_str());
    return saved;
  }
  *created = true;
  return credentials;
}

}  // namespace nivo::host
