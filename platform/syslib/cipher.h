// The string cipher behind NLIBCryptSzEncrypt / NLIBCryptSzDecrypt.
//
// libsodium secretbox (XSalsa20-Poly1305) with a fresh random nonce per
// call. A cipher text is "v1:" followed by the URL-safe base64 (no padding)
// of nonce (24 bytes) and box; it is printable and holds no character that
// needs escaping in a settings file. A text that was altered, made with
// another key, or is not ours fails to decrypt (kErrDecrypt).
//
// The 32-byte key lives in the file named by the environment variable
// NIVO_KEY_FILE, else "<root>/etc/nivo/secret.key". The first encryption
// creates it (mode 0600, O_EXCL, published whole, so that concurrent first
// uses agree on one key), but never while an encrypted value is stored in
// the settings files: then a missing key file is a failure
// (kErrKeyMissing), as it is for every decryption. The key is never logged. The
// process keeps the key last read in memory (wiped copies per call) together
// with the key file's path and stamp (device, inode, size, modification and
// change times in ns); each use checks that stamp with one lstat, so a key file
// that was replaced, rewritten or removed is read again (or created anew). Only
// a key file that was settled when it was read (IsSettled in file_io.h) is
// remembered; a younger one is read on every use.
#ifndef NIVO_SYSLIB_CIPHER_H_
#define NIVO_SYSLIB_CIPHER_H_

#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace nivo::syslib {

// The host path of the key file.
std::string KeyFilePath();

Result<std::string> Encrypt(std::string_view plain);
Result<std::string> Decrypt(std::string_view cipher_text);

// Whether `text` has the form Encrypt gives ("v1:" and base64 of at least a
// nonce and a tag); it may still fail to decrypt.
bool IsCipherText(std::string_view text);

// The encrypted values stored in the settings files.
Result<std::vector<std::string>> StoredCipherTexts();

// Ok when the key file is usable and decrypts every stored encrypted value,
// or is absent with none stored; otherwise a failure whose text names the
// key file and says what to do.
Status CheckKey();

// The key as base64 text (for a backup), and its inverse: ImportKey writes
// the key file (replacing it, mode 0600) unless the key decrypts none of the
// stored encrypted values.
Result<std::string> ExportKey();
Status ImportKey(std::string_view base64_text);

}  // namespace nivo::syslib

#endif  // NIVO_SYSLIB_CIPHER_H_
