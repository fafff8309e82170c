// One value for the scheduler's thread and one for each thread of a
// DeliveryLanes pool, chosen by the calling thread: for what belongs to one
// thread at a time (a queue connection, a sender and its settings cache,
// the queue settings a job was started with).
#ifndef NIVO_NOTIFY_WORKER_PER_LANE_H_
#define NIVO_NOTIFY_WORKER_PER_LANE_H_

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "queue/queue_db.h"
#include "result.h"
#include "worker/delivery_lanes.h"

namespace nivo::syslib::mailqueue {

template <typename T>
class PerLane {
 public:
  // REQUIRES: no lane thread uses it meanwhile.
  void SetLanes(std::size_t lanes) {
    lanes_.clear();
    for (std::size_t i = 0; i < lanes; ++i)
      lanes_.push_back(std::make_unique<T>());
  }
  // The calling thread's value.
  T& Current() {
    int const lane = DeliveryLanes::CurrentLane();
    return lane < 0 ? main_ : *lanes_.at(static_cast<std::size_t>(lane));
  }
  T& Lane(std::size_t index) { return *lanes_.at(index); }
  std::size_t lanes() const { return lanes_.size(); }

  T* operator->() { return &Current(); }
  T& operator*() { return Current(); }
  PerLane& operator=(T value) {
    Current() = std::move(value);
    return *this;
  }

 private:
  T main_{};
  std::vector<std::unique_ptr<T>> lanes_;
};

// A queue connection per thread, used as the owning pointer it replaces:
// `db_->Prepare(...)`, `db_.get()`, `db_.reset()`, `db_ = std::move(open)`
// all act on the calling thread's connection.
class LaneDatabases {
 public:
  Database* operator->() { return connections_.Current().get(); }
  Database* get() { return connections_.Current().get(); }
  void reset() { connections_.Current().reset(); }
  LaneDatabases& operator=(std::unique_ptr<Database> db) {
    connections_ = std::move(db);
    return *this;
  }
  // Opens one connection for each of `lanes` lane threads.
  // REQUIRES: no lane thread uses them meanwhile.
  Status OpenLanes(std::size_t lanes) {
    connections_.SetLanes(lanes);
    for (std::size_t i = 0; i < lanes; ++i) {
      Result<std::unique_ptr<Database>> db = Database::Open();
      if (!db.ok()) return db.status();
      connections_.Lane(i) = std::move(db.value());
    }
    return Status();
  }
  void CloseLanes() { connections_.SetLanes(0); }

 private:
  PerLane<std::unique_ptr<Database>> connections_;
};

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_NOTIFY_WORKER_PER_LANE_H_
