// A fixed set of threads running posted jobs in order of posting.
//
// Shutdown() runs every job already posted, then joins; Post() after
// Shutdown() is refused (returns false) and the job is not run.
#ifndef NIVO_WEBAPI_HOST_WORKER_POOL_H_
#define NIVO_WEBAPI_HOST_WORKER_POOL_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace nivo::host {

class WorkerPool {
 public:
  explicit WorkerPool(int threads);
  ~WorkerPool();
  WorkerPool(WorkerPool const&) = delete;
  WorkerPool& operator=(WorkerPool const&) = delete;

  [[nodiscard]] bool Post(std::function<void()> job);
  void Shutdown();

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace nivo::host

#endif  // NIVO_WEBAPI_HOST_WORKER_POOL_H_
