// The argument checks of the real system library (platform/syslib), for the
// fake's functions: the fake refuses what the real library refuses, with the
// same last-error code (platform/syslib/error_codes.h).
#ifndef NIVO_TESTS_FAKES_FAKE_CHECKS_H_
#define NIVO_TESTS_FAKES_FAKE_CHECKS_H_

#include <string_view>

namespace nivo_fake {

// The only line form of a settings write ("%s=\"%s\"\n").
extern char const kLineFormat[];

// True for a shell variable name: [A-Za-z_][A-Za-z0-9_]*.
bool IsShellName(std::string_view key);

// True when `value` holds no byte below 0x20 and no 0x7F.
bool IsStorable(std::string_view value);

// 0 when `path` names a file as the real library resolves it: absolute, no
// ".." component, a last component that is neither empty nor ".", and not
// the runtime folder "/tmp" itself; otherwise the error code
// (kErrInvalidArgument for null, kErrBadPath).
int FilePathError(char const* path);

}  // namespace nivo_fake

#endif  // NIVO_TESTS_FAKES_FAKE_CHECKS_H_
