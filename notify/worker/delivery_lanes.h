// Deliveries in parallel lanes, so that a slow destination never holds up
// another: a lane is named by its destination (smtp_destination.h: one
// connection per destination at a time), runs one job at a time, and at
// most `max_lanes` lanes run at once, each on a thread of the pool.
//
// A critical lane (CriticalLane: a destination's lane for critical
// notifications) has threads of its own: `reserved` threads beyond
// `max_lanes` that only critical lanes use, so that ordinary lanes, however
// busy or slow, never keep one waiting.
//
// A thread of the pool keeps its index for its life (CurrentLane), so that
// what belongs to one thread at a time (a queue connection, a sender's
// settings cache and open connection) can be kept per lane thread
// (per_lane.h). A lane's next job goes to the thread that ran its last one
// whenever that thread is free, so that the lane's messages share that
// thread's open connection.
//
// Threads start with the work: none runs before the first job, a job that
// no free thread can take starts one (in a free index), and a thread that
// has had no job for the idle time runs `on_idle` once (the connection is
// closed) and ends, unless a job came meanwhile. So an idle pool holds no
// thread, and a busy one as many as it has lanes under way.
#ifndef NIVO_NOTIFY_WORKER_DELIVERY_LANES_H_
#define NIVO_NOTIFY_WORKER_DELIVERY_LANES_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace nivo::syslib::mailqueue {

// The lane of `destination` for critical notifications.
std::string CriticalLane(std::string const& destination);
bool IsCriticalLane(std::string const& lane);

class DeliveryLanes {
 public:
  using Job = std::function<void()>;

  // `after_job` runs on the lane's thread after each job, once the lane is
  // free again (the scheduler's wake-up). `on_idle` runs on a thread that
  // ends after the idle time, before it ends.
  DeliveryLanes(std::size_t max_lanes, std::function<void()> after_job,
                std::size_t reserved = 0, std::function<void()> on_idle = {});
  // Waits for the jobs under way, then ends the threads.
  ~DeliveryLanes();
  DeliveryLanes(DeliveryLanes const&) = delete;
  DeliveryLanes& operator=(DeliveryLanes const&) = delete;

  // Whether Start(lane, ...) would start now: the lane runs no job, fewer
  // lanes run than there may be threads, and for an ordinary lane fewer
  // than max_lanes ordinary ones.
  bool CanStart(std::string const& lane);
  // Starts `job` on `lane`; false (and nothing started) unless CanStart.
  bool Start(std::string const& lane, Job job);
  // Waits until no job runs, nor the `after_job` of one.
  void WaitIdle();

  // The most threads at once (max_lanes + reserved).
  std::size_t size() const { return slots_.size(); }
  // The threads that run now (busy, waiting for a job or about to end).
  std::size_t live_threads();
  // How long a thread waits without a job before `on_idle` and its end
  // (5 s first).
  void set_idle_after(std::chrono::milliseconds idle);
  // The index of the calling thread in its pool; -1 for any other thread.
  static int CurrentLane();

 private:
  struct Pending {
    std::string lane;
    Job job;
  };
  struct Slot {
    std::thread thread;    // joinable after its thread ended, until joined
    bool live = false;     // its thread runs
    bool serving = false;  // runs a job or `on_idle` now
  };
  void Serve(int index);
  // REQUIRES: mutex_ held.
  bool Fits(std::string const& lane) const;
  // The first pending job thread `index` may take: one whose lane has no
  // home thread, is at home there, or whose home is busy; else npos.
  // REQUIRES: mutex_ held.
  std::size_t TakeableBy(int index) const;
  // Starts a thread when fewer threads wait for a job than jobs are
  // pending and an index is free. Returns the handle of the thread that
  // ended in that index, for the caller to join once mutex_ is released.
  // REQUIRES: mutex_ held.
  std::thread StartThreadIfNeeded();
  // Ends thread `index`: its index is free, its lanes have no home.
  // REQUIRES: mutex_ held.
  void Retire(int index);

  std::function<void()> const after_job_;
  std::function<void()> const on_idle_;
  std::chrono::milliseconds idle_after_{5000};  // guarded by mutex_
  std::map<std::string, int> home_;  // the thread of each lane's last job
  std::size_t const max_ordinary_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> busy_;    // lanes with a job under way
  std::vector<Pending> pending_;  // started, not yet taken
  std::size_t waiting_ = 0;       // live threads that may take a job now
  int waking_ = 0;                // lanes running `after_job` now
  bool stop_ = false;
  bool start_failed_ = false;  // told once until a thread starts again
  std::vector<Slot> slots_;    // one per index; threads start in them
};

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_NOTIFY_WORKER_DELIVERY_LANES_H_
