#include "group_commit.h"

#include <syslog.h>
#include <unistd.h>

#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "error_codes.h"

namespace nivo::syslib {
namespace {

// A call in a lane: waiting to be taken into a group, taken (its leader
// is storing it), or done with `status`.
struct Waiter {
  enum class State { kPending, kTaken, kDone };
  CommitRequest const* request = nullptr;
  State state = State::kPending;
  Status status;
};

// A group whose file is replaced, waiting for the folder's sync (`synced`
// false) and then for its records; `stored` is its outcome.
struct StoredGroup {
  std::vector<Waiter*> members;
  Status stored;
  bool synced = false;
  StoredGroup* next = nullptr;  // the group that replaced the file after it
};

// The queue of one file.
struct Lane {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Waiter*> pending;  // in arrival order
  bool storing = false;          // a leader holds the file until its rename
  // Groups that replaced the file and are not logged yet, in the order of
  // their renames, linked through `next` (no allocation under the lock);
  // whoever finds the log free writes the records of the synced ones at
  // the head in one transaction.
  StoredGroup* unlogged = nullptr;
  StoredGroup* last_unlogged = nullptr;
  bool logging = false;  // a leader is writing records
};

// The lanes of this process by device path; never destroyed. A forked
// child starts with lanes of its own: the parent's may be held by a thread
// the child does not have.
Lane& LaneOf(std::string const& device_path) {
  static std::mutex* const mutex = new std::mutex();
  static auto* const lanes = new std::map<std::string, std::unique_ptr<Lane>>();
  static pid_t owner = getpid();
  std::lock_guard<std::mutex> lock(*mutex);
  if (owner != getpid()) {
    for (auto& entry : *lanes) entry.second.release();  // see above
    lanes->clear();
    owner = getpid();
  }
  std::unique_ptr<Lane>& lane = (*lanes)[device_path];
  if (lane == nullptr) lane = std::make_unique<Lane>();
  return *lane;
}

// The group's changes in one replacement of the file, all but the folder's
// sync, which is left to `folder_sync`.
Status StoreGroup(std::string const& device_path,
                  std::vector<Waiter*> const& group, FolderSync* folder_sync) {
  if (device_path.empty()) return Status();
  try {
    std::vector<FileChange> changes;
    changes.reserve(group.size());
    for (Waiter const* waiter : group) {
      changes.push_back(*waiter->request->change);
    }
    Status stored = MergeChanges(device_path, changes, folder_sync);
    if (!stored.ok()) {
      syslog(LOG_ERR,
             "%s:%d cannot store the settings of %zu call(s) in %s: %s",
             stored.file(), stored.line(), group.size(), device_path.c_str(),
             stored.message().c_str());
    }
    return stored;
  } catch (std::exception const&) {
    return NIVO_FAILURE(kErrNoMemory, "out of memory");
  }
}

// The records of the groups' calls, in the groups' order, in one
// transaction; those of a group whose change was not stored are dropped.
// Leaves in `events` the records stored, for their system-log lines.
void LogGroups(StoredGroup* groups, std::vector<PendingEvent>& events) {
  try {
    for (StoredGroup const* group = groups; group != nullptr;
         group = group->next) {
      size_t dropped = 0;
      for (Waiter const* waiter : group->members) {
        std::vector<PendingEvent>* own = waiter->request->events;
        if (own == nullptr) continue;
        if (!group->stored.ok()) {
          dropped += own->size();
          continue;
        }
        for (PendingEvent& event : *own) events.push_back(std::move(event));
      }
      if (dropped > 0) {
        // The records tell of changes that were not stored.
        syslog(LOG_ERR,
               "%s:%d %zu event record(s) not written: the change was "
               "not stored",
               group->stored.file(), group->stored.line(), dropped);
      }
    }
    if (events.empty()) return;
    Status const status = AppendEvents(events);
    if (!status.ok()) {
      // An event record that cannot be written does not fail the call.
      syslog(LOG_ERR, "%s:%d %zu event record(s) lost: %s", status.file(),
             status.line(), events.size(), status.message().c_str());
      events.clear();
    }
  } catch (std::exception const&) {
    syslog(LOG_ERR, "event records lost: out of memory");
    events.clear();
  }
}

// Taken by each log transaction before the log is free again and held
// while its lines are written, so that they come in the records' order.
std::mutex& LinesMutex() {
  static std::mutex* const mutex = new std::mutex();
  return *mutex;
}

}  // namespace

Status CommitInGroup(CommitRequest const& request) {
  using State = Waiter::State;
  Lane& lane = LaneOf(request.device_path);
  Waiter self;
  self.request = &request;
  std::unique_lock<std::mutex> lock(lane.mutex);
  lane.pending.push_back(&self);
  lane.changed.wait(lock, [&] {
    return self.state == State::kDone ||
           (self.state == State::kPending && !lane.storing);
  });
  if (self.state == State::kDone) return self.status;

  // The leader: every call waiting now is in the group.
  StoredGroup mine;
  mine.members.swap(lane.pending);
  for (Waiter* waiter : mine.members) waiter->state = State::kTaken;
  lane.storing = true;
  lock.unlock();
  FolderSync folder_sync;
  mine.stored = StoreGroup(request.device_path, mine.members, &folder_sync);

  // Once renamed, the next group may replace the file while the disk writes
  // this rename: its replacement holds this group's changes too, and its
  // records come after this group's.
  lock.lock();
  lane.storing = false;
  if (lane.last_unlogged != nullptr) {
    lane.last_unlogged->next = &mine;
  } else {
    lane.unlogged = &mine;
  }
  lane.last_unlogged = &mine;
  lane.changed.notify_all();
  lock.unlock();
  Status const synced = folder_sync.Wait();
  if (!synced.ok() && mine.stored.ok()) {
    syslog(LOG_ERR, "%s:%d cannot store the settings of %zu call(s) in %s: %s",
           synced.file(), synced.line(), mine.members.size(),
           request.device_path.c_str(), synced.message().c_str());
    mine.stored = synced;
  }

  // The records of the synced groups at the head of the list, this one's
  // among them sooner or later, by whichever leader finds the log free.
  lock.lock();
  mine.synced = true;
  lane.changed.notify_all();
  while (self.state != State::kDone) {
    if (lane.logging || lane.unlogged == nullptr || !lane.unlogged->synced) {
      lane.changed.wait(lock);
      continue;
    }
    StoredGroup* const groups = lane.unlogged;
    StoredGroup* last = groups;
    while (last->next != nullptr && last->next->synced) last = last->next;
    lane.unlogged = last->next;
    if (lane.unlogged == nullptr) lane.last_unlogged = nullptr;
    last->next = nullptr;
    lane.logging = true;
    lock.unlock();
    std::vector<PendingEvent> stored;
    LogGroups(groups, stored);
    std::unique_lock<std::mutex> lines(LinesMutex());

    lock.lock();
    lane.logging = false;
    for (StoredGroup* group = groups; group != nullptr;) {
      StoredGroup* const next = group->next;  // `group` may end with its call
      for (Waiter* waiter : group->members) {
        waiter->status = group->stored;
        waiter->state = State::kDone;
      }
      group = next;
    }
    lane.changed.notify_all();
    // The lines wait for no one's answer but this leader's.
    lock.unlock();
    WriteEventLines(stored);
    lines.unlock();
    lock.lock();
  }
  return self.status;
}

}  // namespace nivo::syslib
