#include "queue/test_mail_recorder.h"

#include <pthread.h>
#include <syslog.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include "quiet_thread.h"

namespace nivo::syslib::mailqueue {
namespace {

// How long the thread waits for another record before it ends.
constexpr auto kIdle = std::chrono::seconds(5);

class Recorder {
 public:
  // Destroyed when the library is unloaded: the thread must not outlive
  // its code.
  static Recorder& Get() {
    static Recorder recorder;
    return recorder;
  }

  ~Recorder() {
    bool joinable = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      joinable = std::exchange(joinable_, false);
    }
    wake_.notify_all();
    if (joinable) pthread_join(thread_, nullptr);
  }

  void Hand(TestMailOutcome outcome) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (waiting_.size() >= kMaxWaitingTestRecords) {
      lock.unlock();
      syslog(LOG_WARNING,
             "mail queue: the test mail could not be recorded in the queue: "
             "%zu records wait already",
             kMaxWaitingTestRecords);
      return;
    }
    if (!running_ && !Start()) {
      // Without a thread the record is written here, before the answer.
      lock.unlock();
      Write(outcome);
      return;
    }
    // The thread takes them in this order: the first handed_ records are
    // written once written_ reaches it.
    ++handed_;
    waiting_.push_back(std::move(outcome));
    // Woken after the lock is given up, so that the thread need not wait
    // for it again at once.
    lock.unlock();
    wake_.notify_one();
  }

  void Wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    uint64_t const target = handed_;
    written_signal_.wait_for(lock, limit, [&] { return written_ >= target; });
  }

 private:
  Recorder() = default;
  Recorder(Recorder const&) = delete;
  Recorder& operator=(Recorder const&) = delete;

  // False when the thread cannot be started. REQUIRES: mutex_ held and
  // !running_.
  bool Start() {
    // A thread that ended for want of records is gone or about to be.
    if (std::exchange(joinable_, false)) pthread_join(thread_, nullptr);
    static std::once_flag fork_handlers;
    std::call_once(fork_handlers, [] {
      pthread_atfork(&PrepareFork, &ParentAfterFork, &ChildAfterFork);
    });
    if (StartQuietThread(&thread_, &Run, this) != 0) {
      return false;
    }
    running_ = true;
    joinable_ = true;
    return true;
  }

  static void* Run(void* self) {
    pthread_setname_np(pthread_self(), "test-mail-rec");
    static_cast<Recorder*>(self)->Drain();
    return nullptr;
  }

  void Drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      if (waiting_.empty() && !wake_.wait_for(lock, kIdle, [&] {
            return !waiting_.empty() || stopping_;
          }))
        break;
      if (waiting_.empty()) break;  // stopping, with nothing left
      TestMailOutcome outcome = std::move(waiting_.front());
      waiting_.pop_front();
      lock.unlock();
      Write(outcome);
      lock.lock();
      ++written_;
      written_signal_.notify_all();
    }
    running_ = false;
  }

  static void Write(TestMailOutcome const& outcome) {
    Result<int64_t> recorded = RecordTestMail(outcome);
    if (!recorded.ok())
      syslog(LOG_WARNING,
             "mail queue: the test mail could not be recorded in the queue: "
             "%s",
             recorded.status().message().c_str());
  }

  // Around a fork the lock is held, so that the child's copy of the state is
  // whole; the child has no thread and none of the parent's records.
  static void PrepareFork() { Get().mutex_.lock(); }
  static void ParentAfterFork() { Get().mutex_.unlock(); }
  static void ChildAfterFork() {
    Recorder& recorder = Get();
    recorder.running_ = false;
    recorder.joinable_ = false;
    recorder.waiting_.clear();
    recorder.written_ = recorder.handed_;
    recorder.mutex_.unlock();
  }

  std::mutex mutex_;
  std::condition_variable wake_;            // a record came, or stopping_
  std::condition_variable written_signal_;  // written_ grew
  // Guarded by mutex_: the records not yet taken, how many were queued and
  // how many of those the thread has written or given up on.
  std::deque<TestMailOutcome> waiting_;
  uint64_t handed_ = 0;
  uint64_t written_ = 0;
  bool stopping_ = false;
  // The thread, a plain handle that a forked child can simply forget:
  // running_ while it takes records, joinable_ until it is joined.
  pthread_t thread_{};
  bool running_ = false;
  bool joinable_ = false;
};

}  // namespace

void RecordTestMailLater(TestMailOutcome outcome) {
  Recorder::Get().Hand(std::move(outcome));
}

void WaitForTestMailRecords(std::chrono::milliseconds limit) {
  Recorder::Get().Wait(limit);
}

}  // namespace nivo::syslib::mailqueue
