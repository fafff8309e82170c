#include "queue/queue_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nivo::syslib::mailqueue {

std::optional<gid_t> SharedQueueGroup(std::string const& path) {
  std::size_t const slash = path.rfind('/');
  std::string const folder =
      slash == std::string::npos ? "." : path.substr(0, slash);
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0 || (st.st_mode & S_ISGID) == 0 ||
      (st.st_mode & S_IWGRP) == 0)
    return std::nullopt;
  return st.st_gid;
}

void ShareQueueFiles(std::string const& path) {
  std::optional<gid_t> const group = SharedQueueGroup(path);
  if (!group) return;
  for (char const* suffix : {"", "-wal", "-shm"}) {
    std::string const file = path + suffix;
    struct stat st {};
    if (lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (geteuid() != 0 && st.st_uid != geteuid()) continue;
    // By path, not by a descriptor: closing one would drop this process's
    // POSIX locks on the database. AT_SYMLINK_NOFOLLOW: lstat saw a file.
    if (st.st_gid != *group)
      fchownat(AT_FDCWD, file.c_str(), static_cast<uid_t>(-1), *group,
               AT_SYMLINK_NOFOLLOW);
    if ((st.st_mode & 07777) != 0660) chmod(file.c_str(), 0660);
  }
}

}  // namespace nivo::syslib::mailqueue
