/*
 * Pure checks on names, values and paths, run by the fake settings and mail functions before they
 * change their in-memory state. They record no call and set no error: the caller turns a refusal
 * into a last-error code.
 */
#include "fake_checks.h"

#include <string>

#include "error_codes.h"

namespace nivo_fake {

char const kLineFormat[] = "%s=\"%s\"\n";

bool IsShellName(std::string_view key) {
  if (key.empty()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char const c = key[i];
    bool const letter =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    bool const digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

bool IsStorable(std::string_view value) {
  // Unsigned, because bytes from 0x80 up would be negative in a signed char and count as below
  // 0x20.
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

int FilePathError(char const* path) {
  using nivo::syslib::kErrBadPath;
  if (path == nullptr) return nivo::syslib::kErrInvalidArgument;
  std::string_view const text = path;
  if (text.empty() || text.front() != '/') return kErrBadPath;
  std::string_view const last = text.substr(text.rfind('/') + 1);
  if (last.empty() || last == "." || text == "/tmp") return kErrBadPath;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    // Compares whole components: "/a/../b" is refused, "/a/..b" passes.
    if (text.substr(start, end - start) == "..") return kErrBadPath;
    start = end + 1;
  }
  return 0;
}

}  // namespace nivo_fake
