#include "worker/delivery_lanes.h"

#include <utility>

namespace nivo::syslib::mailqueue {
namespace {

thread_local int tls_lane = -1;

constexpr char kCriticalSuffix[] = "#critical";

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
      max_ordinary_(max_lanes) {
  serving_.assign(max_lanes + reserved, false);
  threads_.reserve(max_lanes + reserved);
  for (std::size_t i = 0; i < max_lanes + reserved; ++i)
    threads_.emplace_back([this, i] { Serve(static_cast<int>(i)); });
}

DeliveryLanes::~DeliveryLanes() {
  WaitIdle();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

bool DeliveryLanes::Fits(std::string const& lane) const {
  if (busy_.size() >= threads_.size() || busy_.count(lane) != 0) return false;
  if (IsCriticalLane(lane)) return true;
  std::size_t ordinary = 0;
  for (std::string const& busy : busy_)
    ordinary += IsCriticalLane(busy) ? 0 : 1;
  return ordinary < max_ordinary_;
}

bool DeliveryLanes::CanStart(std::string const& lane) {
  std::lock_guard<std::mutex> lock(mutex_);
  return Fits(lane);
}

bool DeliveryLanes::Start(std::string const& lane, Job job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!Fits(lane)) return false;
    busy_.insert(lane);
    pending_.push_back(Pending{lane, std::move(job)});
  }
  changed_.notify_all();
  return true;
}

void DeliveryLanes::WaitIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return busy_.empty() && waking_ == 0; });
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
        serving_[static_cast<std::size_t>(home->second)])
      return i;
  }
  return std::string::npos;
}

void DeliveryLanes::Serve(int index) {
  tls_lane = index;
  auto const self = static_cast<std::size_t>(index);
  bool idle_due = false;  // a job ran since on_idle last did
  for (;;) {
    Pending next;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      auto ready = [this, index] {
        return stop_ || TakeableBy(index) != std::string::npos;
      };
      if (idle_due && on_idle_ &&
          !changed_.wait_for(lock, idle_after_, ready)) {
        idle_due = false;
        // Busy meanwhile: a job of a lane at home here goes to another
        // thread rather than wait for the connection to close.
        serving_[self] = true;
        lock.unlock();
        on_idle_();
        lock.lock();
        serving_[self] = false;
        lock.unlock();
        changed_.notify_all();
        continue;
      }
      changed_.wait(lock, ready);
      std::size_t const taken = TakeableBy(index);
      if (taken == std::string::npos) {
        if (pending_.empty()) return;  // stopping, nothing left
        // Stopping: the jobs started are run, whichever thread is home.
        next = std::move(pending_.front());
        pending_.erase(pending_.begin());
      } else {
        next = std::move(pending_[taken]);
        pending_.erase(pending_.begin() + static_cast<long>(taken));
      }
      home_[next.lane] = index;
      serving_[self] = true;
    }
    next.job();
    idle_due = true;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      serving_[self] = false;
      busy_.erase(next.lane);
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
