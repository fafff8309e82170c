// Durable key=value settings files (the line form is in kv_format.h).
//
// Paths here are device paths ("/etc/nivoinfo.conf"), resolved under the
// state root (state_root.h).
//
// Writes: every change is a read-modify-write under an exclusive flock on
// the file's folder, written to a temporary file in that folder (created
// O_EXCL, mode 0600), fsync'ed, renamed over the file, and followed by an
// fsync of the folder. A reader sees the old file or the new one, never a
// mix, and a concurrent writer of another key never loses its change. A
// writer killed part-way leaves the old file and at most a stale temporary
// file (RemoveStaleTempFiles). A write that leaves the bytes as they were
// replaces nothing. Inside a write batch (write_batch.h) reads and writes
// go to the call's copy of the file. Every file written is mode 0600.
// Files of the runtime folder ("/tmp", see state_root.h) are replaced the
// same atomic way but without the two fsyncs: like "/tmp" on the device
// they need not survive a restart, only never be seen half-written.
//
// Opens never follow a symbolic link in the last path component.
//
// Reads: a file that does not exist reads as one without keys; a file that
// exists and cannot be read (a folder in its place, a symbolic link, an I/O
// error) is a failure. Parsed files are cached per path: a file is parsed
// again only when its bytes changed, and one that was settled when it was
// read (unchanged for 100 ms, or 2 s on a file system with timestamps in
// whole seconds; see file_io.h) is afterwards checked by its stat alone
// (device, inode, size, modification and change times).
#ifndef NIVO_SYSLIB_KV_FILE_H_
#define NIVO_SYSLIB_KV_FILE_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kv_format.h"
#include "result.h"

namespace nivo::syslib {

using KeyValue = std::pair<std::string, std::string>;

// The whole file as one snapshot (no keys when it does not exist).
Result<std::shared_ptr<KvDocument const>> ReadDocument(
    std::string_view device_path);

// The value of `key` in the file, or nullopt when the key (or the file) is
// absent.
Result<std::optional<std::string>> ReadKey(std::string_view device_path,
                                           std::string_view key);

// Sets all `updates` in one replacement of the file; later entries win over
// earlier ones of the same key. Refuses the whole batch, writing nothing,
// when a key is not a shell variable name (kErrInvalidArgument) or a value
// holds a control character (kErrValueRefused).
Status WriteKeys(std::string_view device_path,
                 std::vector<KeyValue> const& updates);

// The name of a temporary file for writing the file `name` of the same
// folder: ".<name>.tmp-" and 12 random characters. Only a writer holding the
// folder's lock has one; any other is left by a writer that died.
std::string TempFileName(std::string const& name);
bool IsTempFileName(std::string_view name);

// Removes the temporary files that dead writers left in the folder (taking
// its lock); the number removed. A folder that does not exist has none.
Result<int> RemoveStaleTempFiles(std::string_view device_folder);

// Replaces the file by an empty one (created when absent).
Status TouchFile(std::string_view device_path);

// Removes the file; a file that does not exist is a failure (kErrNotFound).
Status RemoveFile(std::string_view device_path);

// True when a regular file is at the path (a symbolic link is not followed).
Result<bool> FileExists(std::string_view device_path);

}  // namespace nivo::syslib

#endif  // NIVO_SYSLIB_KV_FILE_H_
