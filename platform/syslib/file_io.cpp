/*
 * Reads a whole regular file into memory with the stamp of the descriptor it was read from, and
 * writes a whole string to an open descriptor; interrupted calls are repeated and short ones
 * continued. A caller that wants to rely on the stamp later takes NowNs() before ReadFileBytes and
 * hands both to IsSettled. No state is kept between calls.
 */
#include "file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "error_codes.h"
#include "posix_error.h"
#include "unique_fd.h"

namespace nivo::syslib {
namespace {

constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;

constexpr int64_t kSecondNs = 1000000000;
constexpr int64_t kFineMarginNs = 100 * 1000000;
constexpr int64_t kCoarseMarginNs = 2 * kSecondNs;

}  // namespace

int64_t NowNs() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return int64_t{now.tv_sec} * kSecondNs + now.tv_nsec;
}

bool IsSettled(FileStamp const& stamp, int64_t read_start_ns) {
  // A change time of 12.3 s counts as settled for reads started after 12.4 s, one of exactly 12 s
  // only after 14 s.
  int64_t const margin =
      stamp.ctime_ns % kSecondNs != 0 ? kFineMarginNs : kCoarseMarginNs;
  return std::max(stamp.mtime_ns, stamp.ctime_ns) + margin < read_start_ns;
}

Result<std::optional<FileBytes>> ReadFileBytes(int dir_fd,
                                               std::string const& path) {
  UniqueFd fd(openat(dir_fd, path.c_str(), kReadFlags));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<FileBytes>();
    return NIVO_POSIX_ERROR("open " + path, errno);
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return NIVO_POSIX_ERROR("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) {
    return NIVO_FAILURE(kErrNotRegular, "not a regular file: " + path);
  }
  FileBytes file;
  file.stamp = FileStamp::Of(st);
  std::string& bytes = file.bytes;
  // The extra byte leaves room for the read that returns 0 at the end: a 10-byte file fills 10 of
  // 11 bytes and the buffer need not grow. It also keeps the buffer of a file with size 0
  // non-empty, without which the doubling below would stay at 0.
  bytes.resize(static_cast<size_t>(st.st_size) + 1);
  size_t used = 0;
  for (;;) {
    if (used == bytes.size()) bytes.resize(bytes.size() * 2);
    ssize_t const got = read(fd.get(), &bytes[used], bytes.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      return NIVO_POSIX_ERROR("read " + path, errno);
    }
    if (got == 0) break;
    used += static_cast<size_t>(got);
  }
  bytes.resize(used);
  return std::optional<FileBytes>(std::move(file));
}

Status WriteFileBytes(int fd, std::string const& text,
                      std::string const& what) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t const wrote = write(fd, text.data() + done, text.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return NIVO_POSIX_ERROR("write " + what, errno);
    }
    done += static_cast<size_t>(wrote);
  }
  return Status();
}

}  // namespace nivo::syslib
