// One thread for the whole process that calls each registered client when
// its time comes, so that a time limit costs no thread of its own.
//
// The thread is started by the first Add and runs until the library is
// unloaded (or the process ends). After a fork the child has no thread and
// no clients; its first Add starts a thread of its own.
//
// Lock order: the watcher's lock, then a client's own. OnDue runs under the
// watcher's lock, so it must not call the watcher; and no client may call
// the watcher while it holds a lock that its OnDue takes.
#ifndef NIVO_SYSLIB_DEADLINE_WATCHER_H_
#define NIVO_SYSLIB_DEADLINE_WATCHER_H_

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

namespace nivo::syslib {

class DeadlineWatcher {
 public:
  using Clock = std::chrono::steady_clock;

  class Client {
   public:
    // Called at or after the time last asked for, on the watcher's thread.
    // Returns when to be called next; nullopt: not again (until WakeBy).
    virtual std::optional<Clock::time_point> OnDue(Clock::time_point now) = 0;

   protected:
    ~Client() = default;
  };

  // The process's watcher.
  static DeadlineWatcher& Get();

  // Calls `client` at `when`. Throws std::system_error when the thread
  // cannot be started. REQUIRES: `client` is not registered.
  void Add(Client* client, Clock::time_point when);
  // Calls `client` no later than `when` (as well as at its own time); a
  // client that is not registered, or no longer called, is called again.
  void WakeBy(Client* client, Clock::time_point when);
  // Forgets `client`: once this returns its OnDue is not running and will
  // not be called again. A client that is not registered is ignored.
  void Remove(Client* client);

  ~DeadlineWatcher();

 private:
  struct Entry {
    Client* client;
    std::optional<Clock::time_point> when;  // nullopt: not called
  };

  DeadlineWatcher() = default;
  DeadlineWatcher(DeadlineWatcher const&) = delete;
  DeadlineWatcher& operator=(DeadlineWatcher const&) = delete;

  static void* Start(void* self);
  void Run();
  // Makes the thread look again when `when` is earlier than its wait.
  // REQUIRES: mutex_ held.
  void Hurry(Clock::time_point when);
  static void PrepareFork();
  static void ParentAfterFork();
  static void ChildAfterFork();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Entry> entries_;  // guarded by mutex_
  // When the thread will look next (nullopt: only when woken), guarded by
  // mutex_.
  std::optional<Clock::time_point> sleeping_until_;
  bool stopping_ = false;  // guarded by mutex_
  // The thread, when running_; a plain handle, which a forked child can
  // simply forget. Guarded by mutex_.
  pthread_t thread_{};
  bool running_ = false;
};

}  // namespace nivo::syslib

#endif  // NIVO_SYSLIB_DEADLINE_WATCHER_H_
