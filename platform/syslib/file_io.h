// Whole-file reads and writes on descriptors, with errors as Status.
#ifndef NIVO_SYSLIB_FILE_IO_H_
#define NIVO_SYSLIB_FILE_IO_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "result.h"

namespace nivo::syslib {

// What stat tells of a file's identity and change.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;

  static FileStamp Of(struct stat const& st) {
    auto ns = [](struct timespec const& t) {
      return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
    };
    return FileStamp{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim),
                     ns(st.st_ctim)};
  }
  bool operator==(FileStamp const& other) const {
    return dev == other.dev && ino == other.ino && size == other.size &&
           mtime_ns == other.mtime_ns && ctime_ns == other.ctime_ns;
  }
};

struct FileBytes {
  std::string bytes;
  FileStamp stamp;
};

// The bytes of the regular file `path` (relative to the folder `dir_fd`, or
// AT_FDCWD), and its stamp; nullopt when it does not exist. A symbolic link
// or anything but a regular file is a failure.
Result<std::optional<FileBytes>> ReadFileBytes(int dir_fd,
                                               std::string const& path);

// Writes all of `text` to `fd`; `what` names the file in the error text.
Status WriteFileBytes(int fd, std::string const& text, std::string const& what);

}  // namespace nivo::syslib

#endif  // NIVO_SYSLIB_FILE_IO_H_
