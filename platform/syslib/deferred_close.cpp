#include "deferred_close.h"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <vector>

#include "quiet_thread.h"

namespace nivo::syslib {
namespace {

// More waiting than this and the caller closes its own: the thread is behind.
constexpr size_t kMaxWaiting = 64;

class Closer {
 public:
  // The process's closer; never destroyed, since its thread may outlive
  // static destruction. A forked child gets one of its own: the parent's
  // thread is not in the child.
  static Closer* Instance() {
    static std::mutex* const mutex = new std::mutex();
    static Closer* closer = nullptr;
    std::lock_guard<std::mutex> lock(*mutex);
    if (closer == nullptr || closer->owner_ != getpid()) {
      // The parent's closer is left as it is: its lock may be held by a
      // thread the child does not have.
      closer = new Closer();
    }
    return closer;
  }

  // False when the fd was not taken: the caller closes it.
  bool Take(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) {
      pthread_t thread;
      if (StartQuietThread(&thread, &Run, this) != 0) return false;
      pthread_detach(thread);
      started_ = true;
    }
    if (waiting_.size() >= kMaxWaiting) return false;
    waiting_.push_back(fd);
    ready_.notify_one();
    return true;
  }

 private:
  Closer() : owner_(getpid()) {}

  [[noreturn]] static void* Run(void* self) {
    static_cast<Closer*>(self)->CloseForever();
  }

  [[noreturn]] void CloseForever() {
    std::vector<int> closing;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return !waiting_.empty(); });
        closing.swap(waiting_);
      }
      for (int fd : closing) close(fd);
      closing.clear();
    }
  }

  pid_t const owner_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<int> waiting_;
  bool started_ = false;
};

}  // namespace

void CloseLater(UniqueFd fd) {
  if (!fd.valid()) return;
  int const raw = fd.get();
  try {
    if (Closer::Instance()->Take(raw)) {
      fd.Release();
      return;
    }
  } catch (std::exception const&) {
    // out of memory: close it here
  }
}

}  // namespace nivo::syslib
