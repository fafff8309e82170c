// The fake cipher ("enc:" + hex, reversible), last-error readers and event
// log.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fake_syslib.h"
#include "nivo/crypt.h"
#include "nivo/error.h"
#include "nivo/log.h"

using nivo_fake::State;

namespace {

constexpr char kPrefix[] = "enc:";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A failure that the cipher itself detects (bad input, no room).
int CipherError(char const* function) {
  nivo_fake::FakeState& s = State();
  s.err_code = 0x0E02;
  s.err_file = std::string("fake_") + function;
  s.err_line = s.fallible_calls;
  return 0;
}

}  // namespace

extern "C" {

int NLIBCryptSzEncrypt(char const* plain, char* out, int size) {
  // The plain text is a secret: it is not recorded.
  nivo_fake::Record("NLIBCryptSzEncrypt", {std::to_string(size)});
  if (nivo_fake::ShouldFail("NLIBCryptSzEncrypt")) return 0;
  std::string text = kPrefix;
  for (unsigned char c : std::string(plain)) {
    char hex[3];
    std::snprintf(hex, sizeof(hex), "%02x", c);
    text += hex;
  }
  if (text.size() + 1 > static_cast<size_t>(size)) {
    return CipherError("NLIBCryptSzEncrypt");
  }
  std::memcpy(out, text.c_str(), text.size() + 1);
  return 1;
}

int NLIBCryptSzDecrypt(char const* encrypted, char* out, int size) {
  nivo_fake::Record("NLIBCryptSzDecrypt", {std::to_string(size)});
  if (nivo_fake::ShouldFail("NLIBCryptSzDecrypt")) return 0;
  std::string const text = encrypted;
  size_t const prefix = std::strlen(kPrefix);
  if (text.compare(0, prefix, kPrefix) != 0 ||
      (text.size() - prefix) % 2 != 0) {
    return CipherError("NLIBCryptSzDecrypt");
  }
  std::string plain;
  for (size_t i = prefix; i < text.size(); i += 2) {
    int const high = HexValue(text[i]);
    int const low = HexValue(text[i + 1]);
    if (high < 0 || low < 0) return CipherError("NLIBCryptSzDecrypt");
    plain += static_cast<char>(high * 16 + low);
  }
  if (plain.size() + 1 > static_cast<size_t>(size)) {
    return CipherError("NLIBCryptSzDecrypt");
  }
  std::memcpy(out, plain.c_str(), plain.size() + 1);
  return 1;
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
