// Tells, without a stat, that a file has not changed since it was read.
//
// One inotify descriptor per process. A file is watched through the
// folders on its path: its own folder for any creation, removal, rename,
// write, close after writing or attribute change of its name; each folder
// above for the creation, removal or rename of the next folder's name, up
// to and including the state root's own name in the root's parent (and,
// where a folder on the way is a symbolic link, the link target's name in
// the target's parent).
//
// A check polls the descriptor; events waiting are taken in under the
// watch's lock first. So a change that another process finished before the
// check began is seen by it: the kernel queues the event inside the call
// that makes the change. Inside one call of the host (a write batch, see
// CallScope) only the first check polls: the call sees the files as they
// stood when it began, and a change made while it runs is seen by the next.
//
// Where a path cannot be watched the mark is not valid and the caller
// falls back to its stat: no inotify descriptor, the watch limit reached
// (said once in the system log), a folder on a file system that does not
// report changes made elsewhere (network and user-space file systems; also
// said once), or a path outside any folder. A lost event queue or a
// watched folder that goes away drops every watch; the next mark sets them
// up again. A child of fork drops the parent's watches (they share the
// descriptor, and a child reading it would take the parent's events).
#ifndef NIVO_SYSLIB_CHANGE_WATCH_H_
#define NIVO_SYSLIB_CHANGE_WATCH_H_

#include <sys/vfs.h>

#include <cstdint>
#include <memory>
#include <string>

namespace nivo::syslib {

// What the watch asks of the system; tests replace it to fail on purpose.
struct WatchSystem {
  // As inotify_add_watch(2): a watch descriptor, or -1 with errno set.
  int (*add_watch)(int fd, char const* path, uint32_t mask);
  // As statfs(2).
  int (*stat_fs)(char const* path, struct statfs* out);
};

// The real system calls.
WatchSystem const& RealWatchSystem();

class ChangeWatch {
 public:
  // A file's state when a mark was taken; generation 0 is not valid.
  struct Mark {
    uint64_t slot = 0;
    uint64_t generation = 0;
    bool valid() const { return generation != 0; }
  };

  // The process's watch.
  static ChangeWatch& Instance();

  // One call of the calling thread, from Enter to Leave: its checks after
  // the first one do not poll again.
  struct CallScope {
    static void Enter();
    static void Leave();
  };

  // Starts the process's watch afresh on `system` (tests that make the
  // system fail on purpose). REQUIRES: no other thread uses the watch.
  static void ResetInstanceForTesting(WatchSystem const& system);

  explicit ChangeWatch(WatchSystem const& system);
  ~ChangeWatch();
  ChangeWatch(ChangeWatch const&) = delete;
  ChangeWatch& operator=(ChangeWatch const&) = delete;

  // Watches `host_path` (an absolute path; `root` the state root without a
  // trailing slash, "" for "/") and returns its mark. REQUIRES: taken
  // before the file is read, so that a change after the read is seen.
  Mark Watch(std::string const& host_path, std::string const& root);

  // True when no change of the marked file has been seen since the mark
  // was taken. False for a mark that is not valid.
  bool Unchanged(Mark const& mark);

 private:
  class State;
  std::unique_ptr<State> state_;
};

}  // namespace nivo::syslib

#endif  // NIVO_SYSLIB_CHANGE_WATCH_H_
