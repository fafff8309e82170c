// Small files of the host's own: credentials and the admin token.
//
// Opens never follow a symbolic link in the last component. Writes are
// atomic (a temporary file in the same folder, fsync, rename, fsync of the
// folder): a reader sees the old content or the new, never a mix.
#ifndef NIVO_WEBAPI_HOST_SECURE_FILE_H_
#define NIVO_WEBAPI_HOST_SECURE_FILE_H_

#include <sys/types.h>

#include <string>

#include "status.h"

namespace nivo::host {

// Run as root, every folder and file these make (a replaced file too) takes
// the owner of the folder it is made in (the service's user on the
// service's root), so that the service can still use it.

// Creates the folder and its missing parents with `mode` (existing ones are
// left as they are).
Status MakeDirs(std::string const& path, mode_t mode);

// The whole file, refused when larger than max_bytes. `missing` (optional)
// is set when the file does not exist, in which case the result fails.
Result<std::string> ReadSmallFile(std::string const& path, size_t max_bytes,
                                  bool* missing);

// Replaces the file with `content`, created with `mode`; parents are made
// 0700 when missing.
Status WriteFileAtomic(std::string const& path, std::string const& content,
                       mode_t mode);

// Gives the existing file `path`, made by another library (a database),
// the owner its folder gives the files made here; a missing file is fine.
Status KeepFolderOwner(std::string const& path);

// The folder part of a path ("." when it has none).
std::string DirName(std::string const& path);

}  // namespace nivo::host

#endif  // NIVO_WEBAPI_HOST_SECURE_FILE_H_
