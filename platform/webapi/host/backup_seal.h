// A backup that holds the cipher key is sealed with a passphrase: the key
// for libsodium's secretstream (XChaCha20-Poly1305) comes from the
// passphrase by Argon2id, with the salt and costs in the file's header, so
// any change of the file, or the wrong passphrase, is refused whole.
#ifndef NIVO_WEBAPI_HOST_BACKUP_SEAL_H_
#define NIVO_WEBAPI_HOST_BACKUP_SEAL_H_

#include <string>

#include "status.h"

namespace nivo::host {

// True when `file` begins as a sealed backup does.
bool IsSealed(std::string const& file);

// `plain` sealed with `passphrase`.
Result<std::string> Seal(std::string const& plain,
                         std::string const& passphrase);

// The plain bytes of a sealed backup; the wrong passphrase and a changed
// or cut file give the same refusal.
Result<std::string> Unseal(std::string const& sealed,
                           std::string const& passphrase);

}  // namespace nivo::host

#endif  // NIVO_WEBAPI_HOST_BACKUP_SEAL_H_
