// The modes of the queue database's files in the folder the package shares
// with the queue's group (setgid and group-writable, 2770): nivo-enqueue,
// run by any local user with that group, opens them, so each of them must
// be 0660 of that group, never readable by others. Whatever made a file
// there 0600 or of another group (a restore, a repair's fresh database, an
// older version) is mended by the next opener that may change it.
#ifndef NIVO_NOTIFY_QUEUE_QUEUE_FILES_H_
#define NIVO_NOTIFY_QUEUE_QUEUE_FILES_H_

#include <sys/types.h>

#include <optional>
#include <string>

namespace nivo::syslib::mailqueue {

// The group of the folder holding `path` when it is such a shared folder.
std::optional<gid_t> SharedQueueGroup(std::string const& path);

// Gives the database at `path` and its -wal and -shm files 0660 and the
// shared folder's group, where they differ and this process owns them or
// is root; nothing outside a shared folder. Best effort: the next opener
// tries again.
void ShareQueueFiles(std::string const& path);

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_NOTIFY_QUEUE_QUEUE_FILES_H_
