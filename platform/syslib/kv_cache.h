// The parsed settings files of this process, by host path.
//
// A file whose bytes equal the cached ones reuses the parsed document. A
// cached file that was settled when it was read (IsSettled in file_io.h:
// unchanged for 100 ms on a file system with fine timestamps, 2 s
// otherwise) is trusted on its stat alone: any later change gets a later
// timestamp than the cached one even on a reused inode. A younger file is
// read again and compared byte for byte on every lookup (as git does with
// "racily clean" index entries).
//
// A file read under a valid mark of the change watch (change_watch.h) is
// trusted without a stat until the watch sees a change of it; where it
// cannot be watched, the stat above decides.
#ifndef NIVO_SYSLIB_KV_CACHE_H_
#define NIVO_SYSLIB_KV_CACHE_H_

#include <memory>
#include <string>

#include "kv_format.h"
#include "result.h"

namespace nivo::syslib {

// The parsed file at `host_path` (no keys when it does not exist).
Result<std::shared_ptr<KvDocument const>> LoadCachedDocument(
    std::string const& host_path);

// Records what this process just wrote to `host_path`.
void RememberWrittenDocument(std::string const& host_path, std::string bytes,
                             std::shared_ptr<KvDocument const> document);

}  // namespace nivo::syslib

#endif  // NIVO_SYSLIB_KV_CACHE_H_
