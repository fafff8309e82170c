#include "worker/delivery_lanes.h"

#include <utility>

namespace nivo::syslib::mailqueue {
namespace {

thread_local int tls_lane = -1;

}  // namespace

DeliveryLanes::DeliveryLanes(std::size_t max_lanes,
                             std::function<void()> after_job)
    : after_job_(std::move(after_job)) {
  threads_.reserve(max_lanes);
  for (std::size_t i = 0; i < max_lanes; ++i)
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

bool DeliveryLanes::CanStart(std::string const& lane) {
  std::lock_guard<std::mutex> lock(mutex_);
  return busy_.size() < threads_.size() && busy_.count(lane) == 0;
}

bool DeliveryLanes::Start(std::string const& lane, Job job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (busy_.size() >= threads_.size() || busy_.count(lane) != 0) return false;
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

void DeliveryLanes::Serve(int index) {
  tls_lane = index;
  for (;;) {
    Pending next;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return stop_ || !pending_.empty(); });
      if (pending_.empty()) return;  // stopping, nothing left
      next = std::move(pending_.front());
      pending_.erase(pending_.begin());
    }
    next.job();
    {
      std::lock_guard<std::mutex> lock(mutex_);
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
