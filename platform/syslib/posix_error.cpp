/*
 * Sorts errno values into the library's error codes and builds the failed Status around the
 * system's own reason text.
 */
#include "posix_error.h"

#include <cerrno>
#include <cstring>

#include "error_codes.h"

namespace nivo::syslib {

int ErrorCodeFromErrno(int err) {
  switch (err) {
    // A path that runs through a plain file gives ENOTDIR, which for the caller means the same as
    // a missing file: nothing exists there.
    case ENOENT:
    case ENOTDIR:
      return kErrNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return kErrPermission;
    case ELOOP:
    case EISDIR:
      return kErrNotRegular;
    case ENOSPC:
    case EDQUOT:
      return kErrNoSpace;
    case ENOMEM:
      return kErrNoMemory;
    default:
      return kErrIo;
  }
}

Status PosixError(std::string const& context, int err, char const* file,
                  int line) {
  char buffer[128];
  // The GNU strerror_r returns the text, which may or may not use `buffer`.
  char const* reason = strerror_r(err, buffer, sizeof buffer);
  return Status::Failure(ErrorCodeFromErrno(err), context + ": " + reason, file,
                         line);
}

}  // namespace nivo::syslib
