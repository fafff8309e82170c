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

// The realtime clock in ns, the clock file timestamps are taken from.
int64_t NowNs();

// True when a file with `stamp`, read after `read_start_ns` (NowNs() before
// the read), had been left alone long enough that any later change must
// give it a different stamp: its newest timestamp lies further back than
// the file system's timestamp step plus the lag of the kernel's coarse
// clock behind NowNs() (at most one tick). A change time with a sub-second
// part shows fine timestamps, and 100 ms is far above a tick and the 10 ms
// step of the coarsest such file systems; whole seconds (or a clock that
// happened to fall on one) may be a file system that counts in seconds, up
// to two, and 2 s is waited for. A younger file may have changed within
// one step on the same inode with the same size, and must be compared by
// its bytes.
bool IsSettled(FileStamp const& stamp, int64_t read_start_ns);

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
