#include "worker/delivery_lanes.h"

#include <syslog.h>

#include <system_error>
#include <utility>

namespace nivo::syslib::mailqueue {
namespace {

thread_local int tls_lane = -1;

constexpr char kCriticalSuffix[] = "#critical";

// How often WaitIdle tries again to start a thread that could not start.
constexpr auto kStartRetry = std::chrono::milliseconds(100);

}  // namespace

std::string CriticalLane(std::string const& destination) {
  return destination + kCriticalSuffix;
}

bool IsCriticalLane(std::string const& lane) {
  std::size_t const n = sizeof kCriticalSuffix - 1;
  return lane.size() >= n &&
         lane.compare(lane.size() - n, n, kCriticalSuffix) == 0;
}

DeliveryLanes::DeliveryLanes(std::size_t max_lanes,
                             std::function<void()> after_job,
                             std::size_t reserved,
                             std::function<void()> on_idle)
    : after_job_(std::move(after_job)),
      on_idle_(std::move(on_idle)),
      max_ordinary_(max_lanes),
      slots_(max_lanes + reserved) {}

DeliveryLanes::~DeliveryLanes() {
  WaitIdle();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  // Only the owner's calls (Start, CanStart, WaitIdle) set a slot's handle.
  for (Slot& slot : slots_) {
    if (slot.thread.joinable()) slot.thread.join();
  }
}

bool DeliveryLanes::Fits(std::string const& lane) const {
  if (busy_.size() >= slots_.size() || busy_.count(lane) != 0) return false;
  if (IsCriticalLane(lane)) return true;
  std::size_t ordinary = 0;
  for (std::string const& busy : busy_)
    ordinary += IsCriticalLane(busy) ? 0 : 1;
  return ordinary < max_ordinary_;
}

bool DeliveryLanes::CanStart(std::string const& lane) {
  std::thread ended;
  bool fits = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fits = Fits(lane);
    // A thread that could not start is tried again on the next round.
    ended = StartThreadIfNeeded();
  }
  if (ended.joinable()) ended.join();
  return fits;
}

bool DeliveryLanes::Start(std::string const& lane, Job job) {
  std::thread ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!Fits(lane)) return false;
    busy_.insert(lane);
    pending_.push_back(Pending{lane, std::move(job)});
    ended = StartThreadIfNeeded();
  }
  changed_.notify_all();
  if (ended.joinable()) ended.join();
  return true;
}

void DeliveryLanes::WaitIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  auto idle = [this] { return busy_.empty() && waking_ == 0; };
  while (!changed_.wait_for(lock, kStartRetry, idle)) {
    std::thread ended = StartThreadIfNeeded();
    if (ended.joinable()) {
      lock.unlock();
      ended.join();
      lock.lock();
    }
  }
}

std::size_t DeliveryLanes::live_threads() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t live = 0;
  for (Slot const& slot : slots_) live += slot.live ? 1 : 0;
  return live;
}

int DeliveryLanes::CurrentLane() { return tls_lane; }

void DeliveryLanes::set_idle_after(std::chrono::milliseconds idle) {
  std::lock_guard<std::mutex> lock(mutex_);
  idle_after_ = idle;
}

std::size_t DeliveryLanes::TakeableBy(int index) const {
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    auto home = home_.find(pending_[i].lane);
    if (home == home_.end() || home->second == index ||
        slots_[static_cast<std::size_t>(home->second)].serving)
      return i;
  }
  return std::string::npos;
}

std::thread DeliveryLanes::StartThreadIfNeeded() {
  // Every pending job is one that some waiting thread may take (its home,
  // or any when its home is busy or gone), so a thread is only needed for
  // the jobs beyond the waiting threads.
  if (stop_ || pending_.size() <= waiting_) return {};
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    Slot& slot = slots_[i];
    if (slot.live) continue;
    std::thread ended = std::move(slot.thread);
    try {
      slot.thread = std::thread([this, i] { Serve(static_cast<int>(i)); });
    } catch (std::system_error const& e) {
      // The job waits for a thread that is free, or for the next try.
      if (!start_failed_)
        syslog(LOG_ERR, "mail queue: cannot start a delivery thread: %s",
               e.what());
      start_failed_ = true;
      return ended;
    }
    start_failed_ = false;
    slot.live = true;
    ++waiting_;
    return ended;
  }
  return {};  // every index has a thread: one of them takes the job
}

void DeliveryLanes::Retire(int index) {
  slots_[static_cast<std::size_t>(index)].live = false;
  for (auto home = home_.begin(); home != home_.end();) {
    home = home->second == index ? home_.erase(home) : std::next(home);
  }
}

void DeliveryLanes::Serve(int index) {
  tls_lane = index;
  auto const self = static_cast<std::size_t>(index);
  for (;;) {
    Pending next;
    bool more = false;  // jobs left for other threads
    {
      std::unique_lock<std::mutex> lock(mutex_);
      auto ready = [this, index] {
        return stop_ || TakeableBy(index) != std::string::npos;
      };
      if (!changed_.wait_for(lock, idle_after_, ready)) {
        // Idle: what the thread holds is closed; meanwhile a job of a lane
        // at home here goes to another thread rather than wait for it.
        --waiting_;
        slots_[self].serving = true;
        lock.unlock();
        if (on_idle_) on_idle_();
        lock.lock();
        slots_[self].serving = false;
        if (stop_ || TakeableBy(index) == std::string::npos) {
          Retire(index);
          return;
        }
        ++waiting_;  // a job came meanwhile: it is taken below
        continue;
      }
      std::size_t const taken = TakeableBy(index);
      if (taken == std::string::npos) {
        if (pending_.empty()) {  // stopping, nothing left
          --waiting_;
          Retire(index);
          return;
        }
        // Stopping: the jobs started are run, whichever thread is home.
        next = std::move(pending_.front());
        pending_.erase(pending_.begin());
      } else {
        next = std::move(pending_[taken]);
        pending_.erase(pending_.begin() + static_cast<long>(taken));
      }
      home_[next.lane] = index;
      slots_[self].serving = true;
      --waiting_;
      more = !pending_.empty();
    }
    if (more) changed_.notify_all();
    next.job();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slots_[self].serving = false;
      busy_.erase(next.lane);
      ++waiting_;
      ++waking_;
    }
    changed_.notify_all();
    if (after_job_) after_job_();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --waking_;
    }
    changed_.notify_all();
  }
}

}  // namespace nivo::syslib::mailqueue
