// The C functions of nivo_crypt.h over cipher.h.
//
// Ownership: `plain` / `encrypted` are only read; `out` is written within
// `size` bytes and holds "" after any failure where it is usable. Failures
// return 0 and set the calling thread's last error; no exception crosses
// this boundary.
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>

#include "cipher.h"
#include "error_codes.h"
#include "nivo/crypt.h"
#include "nivosys_host.h"
#include "result.h"

namespace nivo::syslib {
namespace {

using Transform = Result<std::string> (*)(std::string_view);

// Shared body of the two string functions: `transform` does the cipher work, and this adds the C
// contract of 1 for success and 0 for failure. `input` and `out` must not overlap, because `out`
// is cleared before `input` is read.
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
    // The strict comparison keeps one byte for the terminator: with size 8, a 7-character text
    // fits and an 8-character one does not. A text with an embedded NUL is refused too, since a C
    // caller would see it end early.
    bool const fits = text.size() < static_cast<size_t>(size) &&
                      text.find('\0') == std::string::npos;
    if (fits) std::memcpy(out, text.c_str(), text.size() + 1);
    // The result may be a decrypted secret, so it is wiped once copied, and before the branch
    // below so that the refused case is wiped as well. sodium_memzero is used because a plain
    // memset of a dying buffer may be optimized away.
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

namespace {

// Copies `text` into `out` (size > 0), cut to fit.
void CopyOut(std::string const& text, char* out, int size) {
  // A null or empty buffer is accepted and ignored, so callers may pass no message buffer.
  if (out == nullptr || size < 1) return;
  // One byte is kept for the terminator: with size 5, "abcdefg" gives n = 4 and leaves "abcd".
  size_t const n = std::min(text.size(), static_cast<size_t>(size) - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace

extern "C" int NIVOKeyCheck(char* message, int size) {
  try {
    // Cleared first, so that after success the message reads "" rather than the caller's old
    // bytes.
    CopyOut("", message, size);
    nivo::syslib::Status const status = nivo::syslib::CheckKey();
    if (status.ok()) return 0;
    status.SetAsLastError();
    CopyOut(status.message(), message, size);
  } catch (std::exception const&) {
    NIVO_FAILURE(nivo::syslib::kErrNoMemory, "out of memory").SetAsLastError();
    CopyOut("out of memory", message, size);
  }
  return -1;
}

extern "C" int NIVOKeyExport(char* out, int size, char* message,
                             int message_size) {
  try {
    CopyOut("", out, size);
    CopyOut("", message, message_size);
    nivo::syslib::Result<std::string> key = nivo::syslib::ExportKey();
    if (!key.ok()) {
      key.status().SetAsLastError();
      CopyOut(key.status().message(), message, message_size);
      return -1;
    }
    // A message may be cut, but a key may not: a shortened backup could not restore the key, so a
    // key that does not fit is refused whole.
    bool const fits =
        out != nullptr && key.value().size() < static_cast<size_t>(size);
    if (fits) CopyOut(key.value(), out, size);
    // Wiped on both outcomes, before either return.
    sodium_memzero(key.value().data(), key.value().size());
    if (fits) return 0;
    CopyOut("buffer too small", message, message_size);
  } catch (std::exception const&) {
    CopyOut("out of memory", message, message_size);
  }
  return -1;
}

extern "C" int NIVOKeyImport(char const* text, char* message,
                             int message_size) {
  try {
    CopyOut("", message, message_size);
    if (text == nullptr) {
      CopyOut("no key given", message, message_size);
      return -1;
    }
    // ImportKey does the refusing; its reason reaches the caller both as last error and as message
    // text.
    nivo::syslib::Status const status = nivo::syslib::ImportKey(text);
    if (status.ok()) return 0;
    status.SetAsLastError();
    CopyOut(status.message(), message, message_size);
  } catch (std::exception const&) {
    CopyOut("out of memory", message, message_size);
  }
  return -1;
}
