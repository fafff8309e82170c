// The lanes of the delivery worker: one job at a time per lane, a slow lane
// holding up no other, no more lanes at once than the pool has threads, and
// threads that start with the work and end after the idle time.
#include "worker/delivery_lanes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "worker/per_lane.h"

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

// Waits (bounded) until `done` holds.
template <typename Done>
bool Eventually(Done done) {
  for (int i = 0; i < 5000 && !done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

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

TEST(DeliveryLanesTest, ThreadsStartWithTheWorkAndEndAfterTheIdleTime) {
  std::mutex mutex;
  std::vector<int> idle_on;  // the lane index each on_idle ran on
  DeliveryLanes lanes(2, nullptr, 1, [&] {
    std::lock_guard<std::mutex> lock(mutex);
    idle_on.push_back(DeliveryLanes::CurrentLane());
  });
  lanes.set_idle_after(std::chrono::milliseconds(50));
  EXPECT_EQ(lanes.live_threads(), 0u);

  Gate gate;
  ASSERT_TRUE(lanes.Start("a", [&] { gate.Wait(); }));
  ASSERT_TRUE(lanes.Start("b", [&] { gate.Wait(); }));
  EXPECT_EQ(lanes.live_threads(), 2u);  // no more than the work needs
  gate.Open();
  lanes.WaitIdle();
  ASSERT_TRUE(Eventually([&] { return lanes.live_threads() == 0; }));
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(idle_on.size(), 2u);  // once per thread, on that thread
    EXPECT_NE(idle_on[0], idle_on[1]);
    for (int lane : idle_on) {
      EXPECT_GE(lane, 0);
      EXPECT_LT(lane, 3);
    }
  }

  // A job after every thread ended starts one again.
  std::atomic<int> ran_on{-1};
  ASSERT_TRUE(lanes.Start("a", [&] { ran_on = DeliveryLanes::CurrentLane(); }));
  lanes.WaitIdle();
  EXPECT_GE(ran_on.load(), 0);
  EXPECT_LT(ran_on.load(), 3);
}

TEST(DeliveryLanesTest, AJobStartedWhileTheOnlyThreadClosesIsRunByIt) {
  Gate closing, may_close;
  std::atomic<int> idle_runs{0};
  DeliveryLanes lanes(1, nullptr, 0, [&] {
    if (++idle_runs == 1) {
      closing.Open();
      may_close.Wait();
    }
  });
  lanes.set_idle_after(std::chrono::milliseconds(20));
  ASSERT_TRUE(lanes.Start("a", [] {}));
  closing.Wait();  // the one thread runs on_idle: no index is free
  std::atomic<bool> ran{false};
  ASSERT_TRUE(lanes.Start("b", [&] { ran = true; }));
  EXPECT_EQ(lanes.live_threads(), 1u);
  may_close.Open();
  // The closing thread takes the job instead of ending.
  lanes.WaitIdle();
  EXPECT_TRUE(ran.load());
  ASSERT_TRUE(Eventually([&] { return lanes.live_threads() == 0; }));
  EXPECT_EQ(idle_runs.load(), 2);
}

// What a lane thread keeps is made at its first use and dropped when the
// thread lets it go; the scheduler's thread has its own all along.
TEST(PerLaneTest, ALaneValueIsMadeAtFirstUseAndDroppedOnRelease) {
  static std::atomic<int> made{0};
  struct Counted {
    Counted() { ++made; }
    int uses = 0;
  };
  PerLane<Counted> values;
  made = 0;  // the scheduler's value is made with the PerLane
  values.SetLanes(3);
  EXPECT_EQ(made.load(), 0);  // no lane has run
  ++values->uses;             // the scheduler's own value
  EXPECT_EQ(values->uses, 1);

  DeliveryLanes lanes(1, nullptr);
  std::atomic<int> seen{-1};
  ASSERT_TRUE(lanes.Start("a", [&] {
    EXPECT_EQ(values.CurrentIfMade(), nullptr);
    values->uses += 10;
    values->uses += 10;  // the same value again
    seen = values->uses;
    values.ReleaseCurrent();
    EXPECT_EQ(values.CurrentIfMade(), nullptr);
  }));
  lanes.WaitIdle();
  EXPECT_EQ(seen.load(), 20);
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(values->uses, 1);  // untouched by the lane
}

}  // namespace
}  // namespace nivo::syslib::mailqueue
