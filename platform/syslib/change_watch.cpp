#include "change_watch.h"

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nivo::syslib {
namespace {

// A file's own folder reports every change of the file; a folder above
// only what changes which folder stands at the next name (a busy folder such
// as /tmp above a root then wakes the watch for renames alone).
constexpr uint32_t kFolderGone =
    IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT | IN_Q_OVERFLOW;
constexpr uint32_t kPathEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                 IN_MOVED_TO | kFolderGone | IN_ONLYDIR |
                                 IN_MASK_ADD;
constexpr uint32_t kFileEvents =
    kPathEvents | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;
// More watched files than a process reads means paths that keep changing
// (a root per test): the watch starts afresh rather than grow.
constexpr size_t kMaxFiles = 256;
// Every change of a watched file takes a new slot for its next mark.
constexpr size_t kMaxSlots = 16384;

// Bumped in a child of fork; a watch set up in another epoch was the
// parent's.
std::atomic<uint64_t> fork_epoch{0};

// Generations are unique in the process, across watches too, so that no
// mark matches a slot it was not taken of.
std::atomic<uint64_t> next_generation{1};

uint64_t NewGeneration() {
  return next_generation.fetch_add(1, std::memory_order_relaxed);
}

// The calling thread's call (CallScope): its number, 0 outside one, and the
// number of the call whose checks have polled already.
thread_local uint64_t call_number = 0;
thread_local uint64_t polled_call = 0;
thread_local uint64_t calls_begun = 0;

void OnFork() { fork_epoch.fetch_add(1, std::memory_order_relaxed); }

// File systems whose changes all pass through this kernel, so that a watch
// sees every one of them.
bool ReportsChanges(long type) {
  switch (static_cast<unsigned long>(type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0x858458F6:  // ramfs
    case 0x794C7630:  // overlayfs
    case 0xF2F52010:  // f2fs
    case 0x24051905:  // ubifs
    case 0x72B6:      // jffs2
    case 0x2FC12FC1:  // zfs
    case 0xCA451A4E:  // bcachefs
    case 0x73717368:  // squashfs
      return true;
    default:
      return false;
  }
}

int AddWatch(int fd, char const* path, uint32_t mask) {
  return inotify_add_watch(fd, path, mask);
}

int StatFs(char const* path, struct statfs* out) { return statfs(path, out); }

std::string ParentOf(std::string const& path) {
  size_t const slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(std::string const& path) {
  return path.substr(path.rfind('/') + 1);
}

}  // namespace

WatchSystem const& RealWatchSystem() {
  static WatchSystem const system{AddWatch, StatFs};
  return system;
}

class ChangeWatch::State {
 public:
  explicit State(WatchSystem const& system) : system_(system) {
    static int const registered = pthread_atfork(nullptr, nullptr, OnFork);
    (void)registered;
  }
  ~State() { Close(); }

  Mark Watch(std::string const& path, std::string const& root) {
    std::lock_guard<std::mutex> lock(mutex_);
    Busy busy(&busy_);
    Refresh();
    if (!Open()) return Mark();
    auto known = slot_of_path_.find(path);
    if (known != slot_of_path_.end()) {
      return Mark{known->second, generations_[known->second].load()};
    }
    std::vector<std::pair<std::string, std::string>> names;
    if (!NamesOnPath(path, root, &names)) return Mark();
    std::vector<std::pair<int, std::string>> interests;
    for (auto& [folder, name] : names) {
      int const wd =
          AddFolder(folder, interests.empty() ? kFileEvents : kPathEvents);
      if (wd < 0) return Mark();
      interests.emplace_back(wd, std::move(name));
    }
    if (slot_of_path_.size() >= kMaxFiles || slots_used_ >= kMaxSlots) {
      Close();
      if (!Open()) return Mark();
      return Mark();  // the next mark sets the watches up anew
    }
    uint64_t const slot = slots_used_++;
    generations_[slot].store(NewGeneration());
    for (auto& [wd, name] : interests) {
      folders_[wd].push_back(Interest{std::move(name), slot});
    }
    slot_of_path_.emplace(path, slot);
    return Mark{slot, generations_[slot].load()};
  }

  bool Unchanged(Mark const& mark) {
    if (!mark.valid() || mark.slot >= kMaxSlots) return false;
    // Without the lock while no event waits and none is being taken in:
    // an event that another thread took from the queue before this poll
    // shows as its `busy_` (set before its read, the queue's lock orders
    // the two calls), so the generation read here is current.
    int const fd = fd_.load();
    if (fd >= 0 && epoch_.load() == fork_epoch.load()) {
      bool const polled = call_number != 0 && polled_call == call_number;
      struct pollfd ready = {fd, POLLIN, 0};
      if ((polled || poll(&ready, 1, 0) == 0) && busy_.load() == 0) {
        polled_call = call_number;
        return generations_[mark.slot].load() == mark.generation;
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    Busy busy(&busy_);
    Refresh();
    polled_call = call_number;
    return generations_[mark.slot].load() == mark.generation;
  }

 private:
  struct Interest {
    std::string name;
    uint64_t slot;
  };

  class Busy {
   public:
    explicit Busy(std::atomic<int>* count) : count_(count) { ++*count_; }
    ~Busy() { --*count_; }

   private:
    std::atomic<int>* count_;
  };

  // Drops a parent's watch in a child of fork, then takes in the events
  // queued so far.
  void Refresh() {
    uint64_t const epoch = fork_epoch.load(std::memory_order_relaxed);
    if (epoch != epoch_.load()) {
      epoch_.store(epoch);
      Close();
      return;
    }
    if (fd_.load() < 0) return;
    alignas(struct inotify_event) char buffer[4096];
    bool gone = false;
    std::vector<uint64_t> changed;
    for (;;) {
      ssize_t const got = read(fd_.load(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      for (char* p = buffer; p < buffer + got;) {
        auto const* event = reinterpret_cast<struct inotify_event const*>(p);
        p += sizeof(struct inotify_event) + event->len;
        if (event->mask & kFolderGone) {
          gone = true;
          continue;
        }
        auto folder = folders_.find(event->wd);
        if (folder == folders_.end() || event->len == 0) continue;
        for (Interest const& interest : folder->second) {
          if (interest.name == event->name) changed.push_back(interest.slot);
        }
      }
    }
    // Which folder now stands at a watched path is not known: every mark
    // is dropped, and the next ones watch the paths anew.
    if (gone) {
      Close();
      return;
    }
    if (!changed.empty()) Forget(changed);
  }

  // Ends the marks of changed files. The folders on their paths may be
  // others now (a link repointed, a folder replaced): the next mark of such
  // a path finds them anew.
  void Forget(std::vector<uint64_t> const& slots) {
    for (uint64_t const slot : slots) generations_[slot].store(0);
    for (auto& [wd, interests] : folders_) {
      interests.erase(
          std::remove_if(interests.begin(), interests.end(),
                         [&](Interest const& interest) {
                           return generations_[interest.slot].load() == 0;
                         }),
          interests.end());
    }
    for (auto it = slot_of_path_.begin(); it != slot_of_path_.end();) {
      it = generations_[it->second].load() == 0 ? slot_of_path_.erase(it)
                                                : std::next(it);
    }
  }

  bool Open() {
    if (fd_.load() >= 0) return true;
    if (given_up_) return false;
    fd_.store(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (fd_.load() < 0) {
      Fallback(errno);
      return false;
    }
    return true;
  }

  // Closing the descriptor removes its watches. Marks of the old watch no
  // longer match: generations are never reused.
  void Close() {
    int const fd = fd_.exchange(-1);
    if (fd >= 0) close(fd);
    folders_.clear();
    slot_of_path_.clear();
    for (size_t slot = 0; slot < slots_used_; ++slot)
      generations_[slot].store(0);
    slots_used_ = 0;
  }

  // The (folder, name) pairs whose changes change `path`; false when the
  // path cannot be watched.
  bool NamesOnPath(std::string const& path, std::string const& root,
                   std::vector<std::pair<std::string, std::string>>* names) {
    if (path.size() < 2 || path[0] != '/' || path.back() == '/') return false;
    bool const under_root =
        root.empty() ||
        (path.size() > root.size() + 1 &&
         path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
    std::string item = path;
    for (;;) {
      std::string const folder = ParentOf(item);
      names->emplace_back(folder, NameOf(item));
      if (item != path) FollowLink(item, names);
      bool const last =
          folder == "/" || (under_root ? item == root : names->size() >= 2);
      if (last) return true;
      item = folder;
    }
  }

  // A folder on the path that is a symbolic link also changes when its
  // target is renamed or replaced.
  static void FollowLink(
      std::string const& folder,
      std::vector<std::pair<std::string, std::string>>* names) {
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return;
    char* target = realpath(folder.c_str(), nullptr);
    if (target == nullptr) return;
    std::string const real = target;
    free(target);
    if (real != "/") names->emplace_back(ParentOf(real), NameOf(real));
  }

  // The watch descriptor of `folder`, or -1 when it cannot be watched.
  int AddFolder(std::string const& folder, uint32_t mask) {
    struct statfs fs;
    if (system_.stat_fs(folder.c_str(), &fs) != 0) return -1;
    if (!ReportsChanges(fs.f_type)) {
      if (!said_file_system_) {
        said_file_system_ = true;
        syslog(LOG_WARNING,
               "%s is on a file system that does not report changes "
               "(type 0x%lX); its settings files are checked with a stat "
               "on every read",
               folder.c_str(), static_cast<unsigned long>(fs.f_type));
      }
      return -1;
    }
    int const wd = system_.add_watch(fd_.load(), folder.c_str(), mask);
    if (wd < 0 && (errno == ENOSPC || errno == ENOMEM)) {
      Fallback(errno);
      Close();
    }
    return wd;
  }

  // No watch from now on in this process: said once.
  void Fallback(int error) {
    given_up_ = true;
    syslog(LOG_WARNING,
           "cannot watch settings files for changes (%s%s); they are "
           "checked with a stat on every read from now on",
           error == ENOSPC ? "the limit of fs.inotify.max_user_watches is "
                             "reached: "
                           : "",
           strerror(error));
  }

  WatchSystem const system_;
  std::mutex mutex_;
  std::atomic<int> fd_{-1};
  // Threads inside a locked section: while one is, the lock-free check
  // cannot trust the generations.
  std::atomic<int> busy_{0};
  std::atomic<uint64_t> epoch_{fork_epoch.load()};
  bool given_up_ = false;
  bool said_file_system_ = false;
  // By slot; 0 for a slot not in use. Written under the lock, read without.
  std::unique_ptr<std::atomic<uint64_t>[]> generations_ {
    new std::atomic<uint64_t>[ kMaxSlots ]()
  };
  size_t slots_used_ = 0;
  std::unordered_map<int, std::vector<Interest>> folders_;  // by wd
  std::unordered_map<std::string, uint64_t> slot_of_path_;
};

namespace {

ChangeWatch*& ProcessWatch() {
  static ChangeWatch* watch =
      new ChangeWatch(RealWatchSystem());  // never destroyed
  return watch;
}

}  // namespace

ChangeWatch& ChangeWatch::Instance() { return *ProcessWatch(); }

void ChangeWatch::CallScope::Enter() { call_number = ++calls_begun; }

void ChangeWatch::CallScope::Leave() { call_number = 0; }

void ChangeWatch::ResetInstanceForTesting(WatchSystem const& system) {
  ProcessWatch()->state_ = std::make_unique<State>(system);
}

ChangeWatch::ChangeWatch(WatchSystem const& system)
    : state_(std::make_unique<State>(system)) {}

ChangeWatch::~ChangeWatch() = default;

ChangeWatch::Mark ChangeWatch::Watch(std::string const& host_path,
                                     std::string const& root) {
  return state_->Watch(host_path, root);
}

bool ChangeWatch::Unchanged(Mark const& mark) {
  return state_->Unchanged(mark);
}

}  // namespace nivo::syslib
