// The writes of one call: a thread-local scope that groups every settings
// write and event record a web-API handler makes.
//
// Inside a batch (from NIVOWriteBatchBegin to NIVOWriteBatchCommit of
// nivosys_host.h, on the same thread):
// - the first access to a settings file (read or write) takes a snapshot of
//   it, the call's base; reads and writes of that file then go to an
//   in-memory working copy, so the call reads back its own writes and never
//   sees half of another call;
// - event records are queued.
// At commit, for each file the call changed, the file's folder is locked,
// the file read as it stands then, and only the keys whose value the call
// changed from its base are set in it (a three-way merge per key, so a
// concurrent call's acknowledged write of another key survives). Keys that
// belong together count as one (kv_file.cpp: the login name and the
// encrypted password; the mail settings record with the two mail switches):
// when the call changed one, it writes all it wrote, so they always come
// from one call. Each changed file is one durable replacement; a file
// whose bytes would not change is not replaced. The queued event records are
// then written in one transaction. No lock is held before the commit, so a
// handler may wait on the network inside a batch. Calls of this process
// that commit a file at the same time share its replacement and their
// records share one transaction (group_commit.h); each call still lands
// whole or not at all, and returns only once its own change is durable.
//
// A batch begun while one is open joins it (only the outermost commit
// commits). Creating, touching and removing whole files act at once and
// drop the batch's copy of that file.
#ifndef NIVO_SYSLIB_WRITE_BATCH_H_
#define NIVO_SYSLIB_WRITE_BATCH_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kv_format.h"
#include "nivosys_host.h"
#include "result.h"
#include "unique_fd.h"

namespace nivo::syslib {

// One event record waiting for the commit.
struct PendingEvent {
  int64_t time;
  int level;
  int category;
  uint32_t code;
  std::string texts[4];
};

class WriteBatch {
 public:
  // A file as the call sees it.
  struct File {
    std::string device_path;
    std::shared_ptr<KvDocument const> base;  // as first read
    // With the call's writes. It is `base` itself until the first write and
    // is never changed in place, so a read hands it out without a copy.
    std::shared_ptr<KvDocument const> working;
    std::vector<std::string> keys_written;  // in first-write order
  };

  // The calling thread's open batch, or nullptr.
  static WriteBatch* Current();

  // The batch's copy of the file at `host_path`, or nullptr.
  File* Find(std::string const& host_path);
  // Takes `base` as the call's snapshot of the file. REQUIRES: !Find().
  File& Adopt(std::string const& host_path, std::string device_path,
              std::shared_ptr<KvDocument const> base);
  void Forget(std::string const& host_path);
  // Stores the call's writes to the file at `host_path` now, under the
  // rule of MergeKeysIfUnchanged; after true the file counts as unwritten
  // (the commit leaves it alone). Unless true, the batch forgets the file.
  Result<bool> CommitFileIfUnchanged(std::string const& host_path,
                                     std::vector<std::string> const& watched);
  void QueueEvent(PendingEvent event);

  // A value the library derived from a settings document (the mail record
  // with its password decrypted), kept for the rest of the call: a later
  // read of the same version of the document in this call reuses it
  // instead of deriving and checking it again. `tag` names the kind.
  std::shared_ptr<void const> Derived(void const* tag,
                                      KvDocument const* document) const;
  void KeepDerived(void const* tag, std::shared_ptr<KvDocument const> document,
                   std::shared_ptr<void const> value);

 private:
  friend int ::NIVOWriteBatchBegin(void);
  friend int ::NIVOWriteBatchCommit(void);
  Status Commit();

  int depth_ = 0;
  std::map<std::string, File> files_;  // by host path
  std::vector<PendingEvent> events_;
  struct DerivedValue {
    void const* tag;
    std::shared_ptr<KvDocument const> document;  // keeps its address unique
    std::shared_ptr<void const> value;
  };
  std::vector<DerivedValue> derived_;
};

// Sets in the file at `device_path`, as it stands now and under its lock,
// each of `keys` that differs between `base` and `working` to its working
// value (defined in kv_file.cpp).
Status MergeKeys(std::string const& device_path, KvDocument const& base,
                 KvDocument const& working,
                 std::vector<std::string> const& keys);

// One call's change of one file: what MergeKeys takes. The pointers stay
// valid for the call that uses it.
struct FileChange {
  KvDocument const* base;
  KvDocument const* working;
  std::vector<std::string> const* keys;
};

// A replacement's rename that is not durable yet: the folder to sync, open
// and no longer locked, so that the next writer may replace the file while
// the disk writes this rename.
class FolderSync {
 public:
  // Takes the open `folder` (at `path`) to sync.
  void Adopt(UniqueFd folder, std::string path) {
    folder_ = std::move(folder);
    path_ = std::move(path);
  }
  // Syncs the folder, once; ok when there was nothing to sync.
  Status Wait();

 private:
  UniqueFd folder_;
  std::string path_;
};

// MergeKeys of each of `changes` in turn, all in one replacement of the file
// under one hold of its lock (defined in kv_file.cpp). With `folder_sync`,
// the lock is released after the rename and the folder's sync is left to
// `folder_sync->Wait()`: the change is durable only after it. REQUIRES:
// `changes` is not empty.
Status MergeChanges(std::string const& device_path,
                    std::vector<FileChange> const& changes,
                    FolderSync* folder_sync = nullptr);

// MergeKeys made only while each of `watched` holds in the file what it
// holds in `base` (or is absent from both): false, writing nothing, when
// one changed.
Result<bool> MergeKeysIfUnchanged(std::string const& device_path,
                                  KvDocument const& base,
                                  KvDocument const& working,
                                  std::vector<std::string> const& keys,
                                  std::vector<std::string> const& watched);

// Writes `events` in one transaction (defined in event_log.cpp); their
// system-log lines are left to WriteEventLines, so that the log's next
// transaction need not wait for them.
Status AppendEvents(std::vector<PendingEvent> const& events);
// The system-log line of each of `events`, stored records.
void WriteEventLines(std::vector<PendingEvent> const& events);

// One event record as NIVOLogSet1 writes it, for the library's own code:
// inside a write batch it waits for the commit, else it is appended now. A
// record that cannot be written also writes a system-log line. Leaves the
// last error alone.
Status RecordEvent(PendingEvent event);

}  // namespace nivo::syslib

#endif  // NIVO_SYSLIB_WRITE_BATCH_H_
