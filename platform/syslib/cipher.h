// The string cipher behind NLIBCryptSzEncrypt / NLIBCryptSzDecrypt.
//
// libsodium secretbox (XSalsa20-Poly1305) with a fresh random nonce per
// call. A cipher text is "v1:" followed by the URL-safe base64 (no padding)
// of nonce (24 bytes) and box; it is printable and holds no character that
// needs escaping in a settings file. A text that was altered, made with
// another key, or is not ours fails to decrypt (kErrDecrypt).
//
// The 32-byte key lives in the file named by the environment variable
// NIVO_KEY_FILE, else "<root>/etc/nivo/secret.key". The first use creates
// it (mode 0600, O_EXCL, published whole, so that concurrent first uses
// agree on one key). The key is never logged. The process keeps the key
// last read in memory (wiped copies per call) together with the key file's
// path and stamp (device, inode, size, modification and change times in
// ns); each use checks that stamp with one lstat, so a key file that was
// replaced, rewritten or removed is read again (or created anew). Only a
// key file that was settled when it was read (IsSettled in file_io.h) is
// remembered; a younger one is read on every use.
#ifndef NIVO_SYSLIB_CIPHER_H_
#define NIVO_SYSLIB_CIPHER_H_

#include <string>
#include <string_view>

#include "result.h"

namespace nivo::syslib {

// The host path of the key file.
std::string KeyFilePath();

Result<std::string> Encrypt(std::string_view plain);
Result<std::string> Decrypt(std::string_view cipher_text);

}  // namespace nivo::syslib

#endif  // NIVO_SYSLIB_CIPHER_H_
