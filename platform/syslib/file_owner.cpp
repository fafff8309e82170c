/*
 * Picks the owner for an entry about to be created and applies it to the open descriptor.
 * OwnerToKeep's answer is passed on to KeepOwner, where nullopt means success with nothing
 * changed.
 */
#include "file_owner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "posix_error.h"

namespace nivo::syslib {

std::optional<FileOwner> OwnerToKeep(std::string const& path) {
  if (geteuid() != 0) return std::nullopt;
  // "a/b" gives the folder "a", "/b" gives "/", and a bare "b" gives ".", the current folder.
  size_t const slash = path.rfind('/');
  std::string const folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  struct stat st;
  if (stat(folder.c_str(), &st) != 0) return std::nullopt;
  if (st.st_uid == geteuid() && st.st_gid == getegid()) return std::nullopt;
  return FileOwner{st.st_uid, st.st_gid};
}

Status KeepOwner(int fd, std::optional<FileOwner> const& owner,
                 std::string const& path) {
  if (!owner) return Status();
  if (fchown(fd, owner->uid, owner->gid) != 0) {
    return NIVO_POSIX_ERROR("cannot give " + path + " its owner", errno);
  }
  return Status();
}

}  // namespace nivo::syslib
