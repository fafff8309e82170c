// The lanes of the delivery worker: one job at a time per lane, a slow lane
// holding up no other, and no more lanes at once than the pool has threads.
#include "worker/delivery_lanes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace nivo::syslib::mailqueue {
namespace {

// A gate a job waits at until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

TEST(DeliveryLanesTest, ASlowLaneHoldsUpNoOtherAndRunsOneJobAtATime) {
  std::atomic<int> finished{0};
  DeliveryLanes lanes(2, [&] { ++finished; });
  Gate slow_gate;
  std::atomic<int> lane_index{-2};
  ASSERT_TRUE(lanes.Start("smtp:slow.example:25", [&] { slow_gate.Wait(); }));
  EXPECT_FALSE(lanes.CanStart("smtp:slow.example:25"));
  EXPECT_FALSE(lanes.Start("smtp:slow.example:25", [] {}));

  Gate fast_done;
  ASSERT_TRUE(lanes.Start("smtp:fast.example:587", [&] {
    lane_index = DeliveryLanes::CurrentLane();
    fast_done.Open();
  }));
  fast_done.Wait();  // while the slow lane is still under way
  EXPECT_GE(lane_index.load(), 0);
  EXPECT_LT(lane_index.load(), 2);
  EXPECT_EQ(DeliveryLanes::CurrentLane(), -1);

  slow_gate.Open();
  lanes.WaitIdle();
  EXPECT_EQ(finished.load(), 2);
  EXPECT_TRUE(lanes.CanStart("smtp:slow.example:25"));
}

TEST(DeliveryLanesTest, NoMoreLanesAtOnceThanThreads) {
  DeliveryLanes lanes(2, nullptr);
  Gate gate;
  std::atomic<int> running{0}, most{0};
  auto job = [&] {
    int const now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    gate.Wait();
    --running;
  };
  ASSERT_TRUE(lanes.Start("a", job));
  ASSERT_TRUE(lanes.Start("b", job));
  EXPECT_FALSE(lanes.CanStart("c"));
  EXPECT_FALSE(lanes.Start("c", job));
  // Both run at once (bounded wait).
  for (int i = 0; i < 5000 && running.load() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(running.load(), 2);
  gate.Open();
  lanes.WaitIdle();
  EXPECT_EQ(most.load(), 2);
  EXPECT_TRUE(lanes.Start("c", [] {}));
  // The destructor waits for the job under way.
}

TEST(DeliveryLanesTest, CriticalLanesHaveThreadsOrdinaryLanesNeverTake) {
  DeliveryLanes lanes(2, nullptr, 1);
  ASSERT_EQ(lanes.size(), 3u);
  Gate gate;
  std::string const a = "smtp:a.example:25", b = "smtp:b.example:25";
  ASSERT_TRUE(lanes.Start(a, [&] { gate.Wait(); }));
  ASSERT_TRUE(lanes.Start(b, [&] { gate.Wait(); }));
  // Every ordinary lane is taken: a third destination waits, the critical
  // lane of a busy one does not.
  EXPECT_FALSE(lanes.CanStart("smtp:c.example:25"));
  EXPECT_TRUE(IsCriticalLane(CriticalLane(a)));
  EXPECT_FALSE(IsCriticalLane(a));
  ASSERT_TRUE(lanes.Start(CriticalLane(a), [&] { gate.Wait(); }));
  // One job at a time in a critical lane too, and no thread left at all.
  EXPECT_FALSE(lanes.CanStart(CriticalLane(a)));
  EXPECT_FALSE(lanes.CanStart(CriticalLane(b)));
  gate.Open();
  lanes.WaitIdle();
  EXPECT_TRUE(lanes.CanStart("smtp:c.example:25"));
}

}  // namespace
}  // namespace nivo::syslib::mailqueue
