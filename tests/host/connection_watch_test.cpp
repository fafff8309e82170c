#include "connection_watch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace nivo::host {
namespace {

using std::chrono::seconds;
using Clock = ConnectionWatch::Clock;

class ConnectionWatchTest : public ::testing::Test {
 protected:
  ConnectionWatch::Limits Limits(size_t soft_limit) {
    ConnectionWatch::Limits limits;
    limits.soft_limit = soft_limit;
    limits.head_timeout = seconds(10);
    limits.body_timeout = seconds(30);
    return limits;
  }
  ConnectionWatch Watch(size_t soft_limit) {
    return ConnectionWatch(Limits(soft_limit),
                           [this](int fd, uint64_t) { closed.push_back(fd); });
  }
  Clock::time_point At(int s) { return start + seconds(s); }

  Clock::time_point const start = Clock::now();
  std::vector<int> closed;
};

TEST_F(ConnectionWatchTest, NearTheLimitTheLongestWaitingGoFirst) {
  ConnectionWatch watch = Watch(5);
  auto* busy = watch.Opened(1, 1, At(0));
  watch.HeadReceived(busy, At(0));
  watch.BodyReceived(busy);
  auto* receiving = watch.Opened(2, 2, At(1));
  watch.HeadReceived(receiving, At(1));
  watch.Opened(3, 3, At(2));
  auto* answered = watch.Opened(4, 4, At(3));
  watch.HeadReceived(answered, At(3));
  watch.BodyReceived(answered);
  watch.Answered(answered, At(6));  // waits again, since 6
  watch.Opened(5, 5, At(7));        // fifth: the oldest waiting one goes
  EXPECT_EQ(closed, (std::vector<int>{3}));
  watch.Opened(6, 6, At(8));
  watch.Opened(7, 7, At(9));
  // The connection that waits again after an answer ranks by when it began
  // to wait; busy and receiving connections are never closed for room.
  EXPECT_EQ(closed, (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(watch.open(), 4u);
  EXPECT_EQ(watch.evicted(), 3u);
}

TEST_F(ConnectionWatchTest, WithOnlyBusyConnectionsNothingIsClosed) {
  ConnectionWatch watch = Watch(2);
  for (int fd = 1; fd <= 3; ++fd) {
    auto* entry = watch.Opened(fd, fd, At(0));
    watch.HeadReceived(entry, At(0));
  }
  // Past the soft limit the server's own hard limit refuses what comes.
  EXPECT_TRUE(closed.empty());
  EXPECT_EQ(watch.open(), 3u);
}

TEST_F(ConnectionWatchTest, DeadlinesCountFromThePhaseNotFromTheLastByte) {
  ConnectionWatch watch = Watch(100);
  auto* idle = watch.Opened(1, 1, At(0));
  auto* slow_head = watch.Opened(2, 2, At(5));
  auto* slow_body = watch.Opened(3, 3, At(0));
  watch.HeadReceived(slow_body, At(1));
  auto* long_call = watch.Opened(4, 4, At(0));
  watch.HeadReceived(long_call, At(0));
  watch.BodyReceived(long_call);
  auto* again = watch.Opened(5, 5, At(0));
  watch.HeadReceived(again, At(0));
  watch.BodyReceived(again);
  watch.Answered(again, At(8));

  watch.Sweep(At(9));
  EXPECT_TRUE(closed.empty());
  watch.Sweep(At(10));
  EXPECT_EQ(closed, (std::vector<int>{1}));
  watch.Sweep(At(18));
  EXPECT_EQ(closed, (std::vector<int>{1, 2, 5}));
  watch.Sweep(At(31));
  EXPECT_EQ(closed, (std::vector<int>{1, 2, 5, 3}));
  watch.Sweep(At(3600));  // a call may take as long as it takes
  EXPECT_EQ(closed, (std::vector<int>{1, 2, 5, 3}));
  EXPECT_EQ(watch.expired(), 4u);
  EXPECT_EQ(watch.open(), 1u);
  (void)idle;
  (void)slow_head;
}

TEST_F(ConnectionWatchTest, ClosedByTheWatchThenReleasedCountsOnce) {
  ConnectionWatch watch = Watch(100);
  auto* first = watch.Opened(1, 1, At(0));
  auto* second = watch.Opened(2, 2, At(0));
  watch.Sweep(At(10));
  ASSERT_EQ(closed.size(), 2u);
  // The server's thread still reports the request's end before the close.
  watch.HeadReceived(first, At(11));
  watch.Answered(first, At(11));
  watch.Sweep(At(30));
  EXPECT_EQ(closed.size(), 2u);
  watch.Closed(first);
  watch.Closed(second);
  auto* third = watch.Opened(3, 3, At(30));
  EXPECT_EQ(watch.open(), 1u);
  watch.Closed(third);
  EXPECT_EQ(watch.open(), 0u);
}

// A descriptor number reused for another socket is left alone.
TEST(ShutdownSocket, OnlyTheSocketItWasToldOf) {
  int first[2], second[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, first), 0);
  uint64_t const identity = SocketIdentity(first[0]);
  ASSERT_NE(identity, 0u);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, second), 0);
  ShutdownSocket(second[0], identity);
  char byte = 'x';
  EXPECT_EQ(send(second[1], &byte, 1, 0), 1);
  EXPECT_EQ(recv(second[0], &byte, 1, MSG_DONTWAIT), 1);  // still open
  ShutdownSocket(first[0], identity);
  EXPECT_EQ(recv(first[1], &byte, 1, 0), 0);  // the peer sees the end
  for (int fd : {first[0], first[1], second[0], second[1]}) close(fd);
}

}  // namespace
}  // namespace nivo::host
