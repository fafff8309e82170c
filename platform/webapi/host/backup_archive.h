// The archive of a backup: a POSIX ustar stream of regular files, so that
// an administrator can list it with tar(1). Reading is strict: only plain
// relative names without "." or ".." parts, only regular files, every
// header's checksum right, and nothing after the end marker but zeros.
#ifndef NIVO_WEBAPI_HOST_BACKUP_ARCHIVE_H_
#define NIVO_WEBAPI_HOST_BACKUP_ARCHIVE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "status.h"

namespace nivo::host {

struct ArchiveEntry {
  std::string name;  // relative, '/'-separated, at most 99 bytes
  std::string bytes;
};

// The entries as one ustar stream (mode 0600, owner 0, time `mtime`).
Result<std::string> WriteArchive(std::vector<ArchiveEntry> const& entries,
                                 int64_t mtime);

// The entries of `stream`; refuses anything WriteArchive would not write.
Result<std::vector<ArchiveEntry>> ReadArchive(std::string const& stream);

}  // namespace nivo::host

#endif  // NIVO_WEBAPI_HOST_BACKUP_ARCHIVE_H_
