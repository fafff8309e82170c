#include "transport/smtp/deadline_watcher.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "quiet_thread.h"

namespace nivo::syslib {

DeadlineWatcher& DeadlineWatcher::Get() {
  // Destroyed when the library is unloaded: the thread must not outlive
  // its code.
  static DeadlineWatcher watcher;
  return watcher;
}

DeadlineWatcher::~DeadlineWatcher() {
  bool running = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    running = std::exchange(running_, false);
  }
  wake_.notify_all();
  if (running) pthread_join(thread_, nullptr);
}

void DeadlineWatcher::Add(Client* client, Clock::time_point when) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!running_) {
    static std::once_flag fork_handlers;
    std::call_once(fork_handlers, [] {
      pthread_atfork(&PrepareFork, &ParentAfterFork, &ChildAfterFork);
    });
    int const error = StartQuietThread(&thread_, &Start, this);
    if (error != 0)
      throw std::system_error(error, std::generic_category(),
                              "cannot start the deadline watcher");
    running_ = true;
  }
  entries_.push_back(Entry{client, when});
  Hurry(when);
}

void DeadlineWatcher::WakeBy(Client* client, Clock::time_point when) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Entry& entry : entries_) {
    if (entry.client != client) continue;
    entry.when = entry.when ? std::min(*entry.when, when) : when;
    Hurry(when);
    return;
  }
}

void DeadlineWatcher::Remove(Client* client) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(
      std::remove_if(entries_.begin(), entries_.end(),
                     [client](Entry const& e) { return e.client == client; }),
      entries_.end());
  // The thread may wake for nothing at the time it waits for; it then
  // looks for the next one.
}

void DeadlineWatcher::Hurry(Clock::time_point when) {
  if (sleeping_until_ && *sleeping_until_ <= when) return;
  sleeping_until_ = when;
  wake_.notify_one();
}

void* DeadlineWatcher::Start(void* self) {
  static_cast<DeadlineWatcher*>(self)->Run();
  return nullptr;
}

void DeadlineWatcher::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    auto const now = Clock::now();
    std::optional<Clock::time_point> next;
    for (Entry& entry : entries_) {
      if (entry.when && *entry.when <= now)
        entry.when = entry.client->OnDue(now);
      if (entry.when && (!next || *entry.when < *next)) next = entry.when;
    }
    sleeping_until_ = next;
    if (next) {
      wake_.wait_until(lock, *next);
    } else {
      wake_.wait(lock);
    }
  }
}

// Around a fork the lock is held, so that the child's copy of the state is
// whole; the child has no thread and none of the parent's clients.
void DeadlineWatcher::PrepareFork() { Get().mutex_.lock(); }

void DeadlineWatcher::ParentAfterFork() { Get().mutex_.unlock(); }

void DeadlineWatcher::ChildAfterFork() {
  DeadlineWatcher& watcher = Get();
  // The parent's thread does not exist here.
  watcher.running_ = false;
  watcher.entries_.clear();
  watcher.sleeping_until_.reset();
  watcher.mutex_.unlock();
}

}  // namespace nivo::syslib
