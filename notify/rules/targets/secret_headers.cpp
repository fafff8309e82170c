/*
 * Decides by name alone whether a header's value is a credential, and compares names the same way,
 * in lower case, so the two lists below must be written in lower case.
 */
#include "rules/targets/secret_headers.h"

#include <cctype>

#include "cipher.h"

namespace nivo::notify {
namespace {

constexpr char const* kSecretNames[] = {"authorization", "proxy-authorization",
                                        "cookie"};
constexpr char const* kSecretWords[] = {"token", "key",      "secret",
                                        "auth",  "password", "signature"};

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// The first list needs the whole name, the second any part of it: X-Api-Key is secret through
// "key", and so is X-Monkey.
bool IsSecretHeader(std::string_view name) {
  std::string const lower = Lower(name);
  for (char const* secret : kSecretNames) {
    if (lower == secret) return true;
  }
  for (char const* word : kSecretWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

bool IsSealedHeader(std::string_view value) {
  return syslib::IsCipherText(value);
}

std::string SecretHeaderMember(std::string const& name) {
  return "headers." + name;
}

bool SameHeaderName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && Lower(a) == Lower(b);
}

}  // namespace nivo::notify
