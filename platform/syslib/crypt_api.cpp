// The C functions of nivo_crypt.h over cipher.h.
//
// Ownership: `plain` / `encrypted` are only read; `out` is written within
// `size` bytes and holds "" after any failure where it is usable. Failures
// return 0 and set the calling thread's last error; no exception crosses
// this boundary.
#include <sodium.h>

#include <cstring>
#include <exception>
#include <string>

#include "cipher.h"
#include "error_codes.h"
#include "nivo/crypt.h"
#include "result.h"

namespace nivo::syslib {
namespace {

using Transform = Result<std::string> (*)(std::string_view);

int Run(Transform transform, char const* input, char* out, int size) {
  if (out != nullptr && size > 0) out[0] = '\0';
  if (input == nullptr || out == nullptr || size < 1) {
    NIVO_FAILURE(kErrInvalidArgument, "bad argument").SetAsLastError();
    return 0;
  }
  try {
    Result<std::string> result = transform(input);
    if (!result.ok()) {
      result.status().SetAsLastError();
      return 0;
    }
    std::string& text = result.value();
    bool const fits = text.size() < static_cast<size_t>(size) &&
                      text.find('\0') == std::string::npos;
    if (fits) std::memcpy(out, text.c_str(), text.size() + 1);
    sodium_memzero(text.data(), text.size());
    if (!fits) {
      NIVO_FAILURE(kErrCipherTooLong, "output does not fit").SetAsLastError();
      return 0;
    }
    return 1;
  } catch (std::exception const&) {
    NIVO_FAILURE(kErrNoMemory, "out of memory").SetAsLastError();
    return 0;
  }
}

}  // namespace
}  // namespace nivo::syslib

extern "C" {

int NLIBCryptSzEncrypt(char const* plain, char* out, int size) {
  return nivo::syslib::Run(&nivo::syslib::Encrypt, plain, out, size);
}

int NLIBCryptSzDecrypt(char const* encrypted, char* out, int size) {
  return nivo::syslib::Run(&nivo::syslib::Decrypt, encrypted, out, size);
}

}  // extern "C"
