#include "group_commit.h"

#include <syslog.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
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

// The queue of one file.
struct Lane {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Waiter*> pending;  // in arrival order
  bool storing = false;          // a leader is replacing the file
  uint64_t next_group = 0;       // the number the next group takes
  uint64_t logged = 0;           // groups whose records are written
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

// The group's changes in one replacement of the file.
Status StoreGroup(std::string const& device_path,
                  std::vector<Waiter*> const& group) {
  if (device_path.empty()) return Status();
  try {
    std::vector<FileChange> changes;
    changes.reserve(group.size());
    for (Waiter const* waiter : group) {
      changes.push_back(*waiter->request->change);
    }
    Status stored = MergeChanges(device_path, changes);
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

// The records of the group's calls, in one transaction when `stored`.
void LogGroup(std::vector<Waiter*> const& group, Status const& stored) {
  try {
    std::vector<PendingEvent> events;
    for (Waiter const* waiter : group) {
      std::vector<PendingEvent>* own = waiter->request->events;
      if (own == nullptr) continue;
      for (PendingEvent& event : *own) events.push_back(std::move(event));
    }
    if (events.empty()) return;
    if (!stored.ok()) {
      // The records tell of changes that were not stored.
      syslog(LOG_ERR,
             "%s:%d %zu event record(s) not written: the change was "
             "not stored",
             stored.file(), stored.line(), events.size());
      return;
    }
    Status const status = AppendEvents(events);
    if (!status.ok()) {
      // An event record that cannot be written does not fail the call.
      syslog(LOG_ERR, "%s:%d %zu event record(s) lost: %s", status.file(),
             status.line(), events.size(), status.message().c_str());
    }
  } catch (std::exception const&) {
    syslog(LOG_ERR, "event records lost: out of memory");
  }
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
  std::vector<Waiter*> group;
  group.swap(lane.pending);
  for (Waiter* waiter : group) waiter->state = State::kTaken;
  lane.storing = true;
  uint64_t const number = lane.next_group++;
  lock.unlock();
  Status const stored = StoreGroup(request.device_path, group);

  // The next group may replace the file while this one writes its records,
  // which wait for those of the group before.
  lock.lock();
  lane.storing = false;
  lane.changed.notify_all();
  lane.changed.wait(lock, [&] { return lane.logged == number; });
  lock.unlock();
  LogGroup(group, stored);

  lock.lock();
  lane.logged = number + 1;
  for (Waiter* waiter : group) {
    waiter->status = stored;
    waiter->state = State::kDone;
  }
  lane.changed.notify_all();
  return stored;
}

}  // namespace nivo::syslib
