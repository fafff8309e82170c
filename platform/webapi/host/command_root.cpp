/*
 * Checks or creates the state root, then exports it as NIVO_ROOT for the code called afterwards.
 * The variable is set only once the folder is known to be usable, so a failed call leaves the
 * environment as it was.
 */
#include "command_root.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "errno_status.h"
#include "secure_file.h"

namespace nivo::host {
namespace {

Status ExistingRoot(std::string const& root) {
  struct stat info;
  if (stat(root.c_str(), &info) != 0) {
    // Only ENOENT gets the hint about --root; other errors, such as a parent folder without search
    // permission, keep their errno text.
    if (errno == ENOENT) {
      return Status::Error("the state root " + root +
                           " does not exist (check --root; the host creates "
                           "it when it first starts)");
    }
    return PosixError("cannot use the state root " + root, errno);
  }
  if (!S_ISDIR(info.st_mode))
    return Status::Error("the state root " + root + " is not a folder");
  return Status::Ok();
}

}  // namespace

Status PrepareRoot(std::string const& root, bool create) {
  if (create) {
    Status made = MakeDirs(root, 0700);
    if (!made.ok()) return made;
  } else {
    Status found = ExistingRoot(root);
    if (!found.ok()) return found;
  }
  // The 1 overwrites a NIVO_ROOT inherited from the caller's environment, so --root wins.
  if (setenv("NIVO_ROOT", root.c_str(), 1) != 0)
    return Status::Error("cannot set NIVO_ROOT");
  return Status::Ok();
}

}  // namespace nivo::host
