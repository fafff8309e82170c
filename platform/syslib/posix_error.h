// The one place where an errno value becomes one of our error codes and a
// one-line text.
#ifndef NIVO_SYSLIB_POSIX_ERROR_H_
#define NIVO_SYSLIB_POSIX_ERROR_H_

#include <string>

#include "result.h"

namespace nivo::syslib {

// Our code for `err` (errno).
int ErrorCodeFromErrno(int err);

// A failed Status for `err`, its text "`context`: <reason>". `context` must
// hold no secret (a path and an operation are fine).
Status PosixError(std::string const& context, int err, char const* file,
                  int line);

}  // namespace nivo::syslib

#define NIVO_POSIX_ERROR(context, err) \
  ::nivo::syslib::PosixError((context), (err), __FILE_NAME__, __LINE__)

#endif  // NIVO_SYSLIB_POSIX_ERROR_H_
