// The device's databases in a backup: a consistent copy of a live
// database through SQLite's backup API (a writer may go on meanwhile),
// and the copy written back the same way, so that a host that holds the
// database open sees the restored content and never a torn file.
#ifndef NIVO_WEBAPI_HOST_BACKUP_SNAPSHOT_H_
#define NIVO_WEBAPI_HOST_BACKUP_SNAPSHOT_H_

#include <string>

#include "status.h"

namespace nivo::host {

// The bytes of a copy of the database at `path`.
Result<std::string> SnapshotDatabase(std::string const& path);

// Checks that `bytes` is an SQLite database that passes a quick check.
Status CheckDatabase(std::string const& bytes, std::string const& what);

// Replaces the content of the database at `path` (made 0600 when missing)
// with the database `bytes`.
Status RestoreDatabase(std::string const& path, std::string const& bytes);

}  // namespace nivo::host

#endif  // NIVO_WEBAPI_HOST_BACKUP_SNAPSHOT_H_
