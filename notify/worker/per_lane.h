// One value for the scheduler's thread and one for each thread of a
// DeliveryLanes pool, chosen by the calling thread: for what belongs to one
// thread at a time (a queue connection, a sender and its settings cache,
// the queue settings a job was started with). A lane's value is made at
// the first use by its thread, so lanes that never ran hold nothing.
#ifndef NIVO_NOTIFY_WORKER_PER_LANE_H_
#define NIVO_NOTIFY_WORKER_PER_LANE_H_

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "queue/queue_db.h"
#include "worker/delivery_lanes.h"

namespace nivo::syslib::mailqueue {

template <typename T>
class PerLane {
 public:
  // `lanes` lanes, none holding a value yet.
  // REQUIRES: no lane thread uses it meanwhile.
  void SetLanes(std::size_t lanes) {
    lanes_.clear();
    lanes_.resize(lanes);
  }
  // The calling thread's value, made now when it has none.
  T& Current() {
    int const lane = DeliveryLanes::CurrentLane();
    if (lane < 0) return main_;
    std::unique_ptr<T>& value = lanes_.at(static_cast<std::size_t>(lane));
    if (!value) value = std::make_unique<T>();
    return *value;
  }
  // The calling lane thread's value, or nullptr when it has none.
  T* CurrentIfMade() {
    int const lane = DeliveryLanes::CurrentLane();
    if (lane < 0) return &main_;
    return lanes_.at(static_cast<std::size_t>(lane)).get();
  }
  // Drops the calling lane thread's value (the next use makes a new one).
  // REQUIRES: called on a lane thread.
  void ReleaseCurrent() {
    int const lane = DeliveryLanes::CurrentLane();
    if (lane >= 0) lanes_.at(static_cast<std::size_t>(lane)).reset();
  }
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
// all act on the calling thread's connection. A lane thread has none
// until its first turn opens one.
class LaneDatabases {
 public:
  Database* operator->() { return get(); }
  Database* get() {
    std::unique_ptr<Database>* db = connections_.CurrentIfMade();
    return db == nullptr ? nullptr : db->get();
  }
  void reset() {
    if (DeliveryLanes::CurrentLane() < 0) {
      connections_.Current().reset();
    } else {
      connections_.ReleaseCurrent();
    }
  }
  LaneDatabases& operator=(std::unique_ptr<Database> db) {
    connections_ = std::move(db);
    return *this;
  }
  // Room for `lanes` lane threads' connections, none open yet.
  // REQUIRES: no lane thread uses them meanwhile.
  void SetLanes(std::size_t lanes) { connections_.SetLanes(lanes); }
  void CloseLanes() { connections_.SetLanes(0); }

 private:
  PerLane<std::unique_ptr<Database>> connections_;
};

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_NOTIFY_WORKER_PER_LANE_H_
