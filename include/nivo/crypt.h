// The system library's string cipher.
//
// C interface: no exception crosses it. Every function that fails sets the
// last error (nivo_error.h).
#ifndef NIVO_CRYPT_H_
#define NIVO_CRYPT_H_

#include "nivo/export.h"

extern "C" {

// Encrypts the NUL-terminated `plain` into `out` as printable,
// NUL-terminated text within `size` bytes. 0 on failure (including an output
// that does not fit), else non-zero.
NIVO_EXPORT int NLIBCryptSzEncrypt(char const* plain, char* out, int size);

// The inverse: a text made by NLIBCryptSzEncrypt, stored and read back,
// decrypts to the text that was encrypted. 0 on failure (tampered or foreign
// text, or an output that does not fit), else non-zero.
NIVO_EXPORT int NLIBCryptSzDecrypt(char const* encrypted, char* out, int size);

}  // extern "C"

#endif  // NIVO_CRYPT_H_
