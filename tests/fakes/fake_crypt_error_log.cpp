// The fake cipher, last-error readers and event log.
//
// The fake cipher text is "fk:" and the URL-safe base64 (no padding) of a
// 24-byte mark, a 16-byte check sum of the plain text and the plain text: as
// long as the real library's "v1:" text (24-byte nonce, 16-byte MAC), so that
// a text fits a caller's area in the fake exactly when it fits in the real
// library. A text that is not of this form, or was altered, fails to decrypt.
#include <cstdint>
#include <cstring>
#include <string>

#include "error_codes.h"
#include "fake_syslib.h"
#include "nivo/crypt.h"
#include "nivo/error.h"
#include "nivo/log.h"

using nivo_fake::State;

namespace {

constexpr char kPrefix[] = "fk:";
constexpr char kMark[] = "nivo-fake-cipher-mark-24";  // 24 bytes
constexpr size_t kMarkSize = 24;
constexpr size_t kSumSize = 16;
constexpr char kDigits[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string CheckSum(std::string const& plain) {
  std::string sum;
  for (uint64_t seed : {0xcbf29ce484222325ull, 0x84222325cbf29ce4ull}) {
    uint64_t hash = seed;
    for (unsigned char c : plain) hash = (hash ^ c) * 0x100000001b3ull;
    for (int i = 0; i < 8; ++i) sum += static_cast<char>(hash >> (8 * i));
  }
  return sum;
}

std::string Encode(std::string const& bytes) {
  std::string text;
  uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : bytes) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      text += kDigits[(bits >> count) & 63];
    }
  }
  if (count > 0) text += kDigits[(bits << (6 - count)) & 63];
  return text;
}

// False for a text that is not unpadded URL-safe base64.
bool Decode(std::string const& text, std::string* bytes) {
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    char const* at = std::strchr(kDigits, c);
    if (c == '\0' || at == nullptr) return false;
    bits = (bits << 6) | static_cast<uint32_t>(at - kDigits);
    count += 6;
    if (count >= 8) {
      count -= 8;
      *bytes += static_cast<char>(bits >> count);
    }
  }
  return count < 6 && (bits & ((1u << count) - 1)) == 0;
}

// Copies `text` into `out` when it fits; otherwise the refusal.
int CopyOut(char const* function, std::string const& text, char* out,
            int size) {
  if (text.size() >= static_cast<size_t>(size) ||
      text.find('\0') != std::string::npos) {
    nivo_fake::SetError(function, nivo::syslib::kErrCipherTooLong);
    return 0;
  }
  std::memcpy(out, text.c_str(), text.size() + 1);
  return 1;
}

// The checks both directions share, after the call is recorded: the
// scripted fault, then the arguments (as platform/syslib/crypt_api.cpp).
bool Refused(char const* function, char const* input, char* out, int size) {
  if (out != nullptr && size > 0) out[0] = '\0';
  if (nivo_fake::ShouldFail(function)) return true;
  if (input == nullptr || out == nullptr || size < 1) {
    nivo_fake::SetError(function, nivo::syslib::kErrInvalidArgument);
    return true;
  }
  return false;
}

}  // namespace

namespace nivo_fake {

std::string CipherText(std::string const& plain) {
  return kPrefix +
         Encode(std::string(kMark, kMarkSize) + CheckSum(plain) + plain);
}

}  // namespace nivo_fake

extern "C" {

int NLIBCryptSzEncrypt(char const* plain, char* out, int size) {
  constexpr char kName[] = "NLIBCryptSzEncrypt";
  // The plain text is a secret: it is not recorded.
  nivo_fake::Record(kName, {std::to_string(size)});
  if (Refused(kName, plain, out, size)) return 0;
  return CopyOut(kName, nivo_fake::CipherText(plain), out, size);
}

int NLIBCryptSzDecrypt(char const* encrypted, char* out, int size) {
  constexpr char kName[] = "NLIBCryptSzDecrypt";
  nivo_fake::Record(kName, {std::to_string(size)});
  if (Refused(kName, encrypted, out, size)) return 0;
  std::string const text = encrypted;
  size_t const prefix = std::strlen(kPrefix);
  std::string bytes;
  bool const ours = text.compare(0, prefix, kPrefix) == 0 &&
                    Decode(text.substr(prefix), &bytes) &&
                    bytes.size() >= kMarkSize + kSumSize &&
                    bytes.compare(0, kMarkSize, kMark) == 0;
  std::string const plain = ours ? bytes.substr(kMarkSize + kSumSize) : "";
  if (!ours || bytes.compare(kMarkSize, kSumSize, CheckSum(plain)) != 0) {
    nivo_fake::SetError(kName, nivo::syslib::kErrDecrypt);
    return 0;
  }
  return CopyOut(kName, plain, out, size);
}

int NLIBCErrGet(void) {
  nivo_fake::Record("NLIBCErrGet");
  return State().err_code;
}

char const* NLIBCErrorGetFile(void) {
  nivo_fake::Record("NLIBCErrorGetFile");
  return State().err_file.c_str();
}

int NLIBCErrorGetLine(void) {
  nivo_fake::Record("NLIBCErrorGetLine");
  return State().err_line;
}

int NIVOLogSet1(int level, int category, int code, char const* text1,
                char const* text2, char const* text3, char const* text4) {
  nivo_fake::Record("NIVOLogSet1",
                    {std::to_string(level), std::to_string(category),
                     std::to_string(static_cast<uint32_t>(code)),
                     nivo_fake::Printable(text1), nivo_fake::Printable(text2),
                     nivo_fake::Printable(text3), nivo_fake::Printable(text4)});
  if (nivo_fake::ShouldFail("NIVOLogSet1")) return -1;
  State().events.push_back(nivo_fake::Event{
      level, category, static_cast<uint32_t>(code), nivo_fake::Printable(text1),
      nivo_fake::Printable(text2), nivo_fake::Printable(text3),
      nivo_fake::Printable(text4)});
  return 0;
}

}  // extern "C"
