// Group commit of the writes of concurrent calls (write_batch.h).
//
// Calls of this process that commit a change of the same settings file at
// the same time form a group: the first of them to find the file's lane
// free (the leader) stores the change of every call waiting then, applied
// in the order the calls arrived, each as MergeKeys would, in one
// replacement of the file; then the records of the calls whose change is
// stored go to the event log in one transaction, after those of the group
// before (so the log's order is the order of the changes). While one
// transaction is written, the next groups may store their changes; the
// first of them to find the log free writes the records of all of them in
// one transaction. The others (followers) wait for a leader and return
// their group's outcome. So:
// - one call's change is in the replacement whole or not at all, and a
//   crash leaves the file as before the group or with all of it;
// - every call returns only after its own change and records are durable;
// - a replacement that fails fails exactly the calls of its group, each
//   returning that failure as its own, and writes none of their records.
// A change with no file (only records) takes the lane of the empty path:
// its records are grouped the same way. No lock of the lane is held while
// a call waits for anything but the file's lock and the disk.
#ifndef NIVO_SYSLIB_GROUP_COMMIT_H_
#define NIVO_SYSLIB_GROUP_COMMIT_H_

#include <optional>
#include <string>
#include <vector>

#include "result.h"
#include "write_batch.h"

namespace nivo::syslib {

// One call's part of a group.
struct CommitRequest {
  std::string device_path;           // empty: no file, only `events`
  std::optional<FileChange> change;  // set with device_path
  // Written after the change is stored (none when it is not); the leader
  // may move them out.
  std::vector<PendingEvent>* events = nullptr;
};

// Commits `request` with whatever other calls commit the same file now;
// its outcome: the failure of the file's replacement, or success (records
// that cannot be written do not fail the call: they write a system-log
// line). Blocks until this call's change and records are durable.
Status CommitInGroup(CommitRequest const& request);

}  // namespace nivo::syslib

#endif  // NIVO_SYSLIB_GROUP_COMMIT_H_
