// What nivo-notify and nivo-sendmail share: the state root and reading
// input; and nivo-notify's exit statuses (nivo-sendmail has sendmail's,
// sendmail_queue.h).
#ifndef NIVO_SYSLIB_TOOLS_TOOL_COMMON_H_
#define NIVO_SYSLIB_TOOLS_TOOL_COMMON_H_

#include <cstdio>
#include <optional>
#include <string>

namespace nivo::tools {

enum ExitStatus : int {
  kQueued = 0,
  kCouldNotQueue = 1,
  kBadInput = 2,
  kWelcomeMailOff = 3,
};

// Makes the state root the system library uses: `root` when given, else
// $NIVO_ROOT, else the platform's default (nivo/state_root.h: the installed
// service's root in a build for the package, the user's otherwise), the
// host's default too. The root must be an existing folder: it is never
// created here. Returns a reason on failure (the caller's fault when `root`
// was given).
std::optional<std::string> UseRoot(std::optional<std::string> const& root);

// Reads all of `file` (stdin when null), at most `limit` bytes; nullopt
// (with `why`) when it cannot be read or is longer.
std::optional<std::string> ReadAll(FILE* file, std::size_t limit,
                                   std::string* why);
std::optional<std::string> ReadFile(std::string const& path, std::size_t limit,
                                    std::string* why);

// The exit status for a queue failure of the last error `code`
// (NLIBCErrGet): bad input, welcome mails off, or could not queue.
int ExitFor(int code);

// Prints "<program>: <text>" as one line on stderr.
void Say(char const* program, std::string const& text);

}  // namespace nivo::tools

#endif  // NIVO_SYSLIB_TOOLS_TOOL_COMMON_H_
