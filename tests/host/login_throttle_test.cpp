#include "login_throttle.h"

#include <gtest/gtest.h>

namespace nivo::host {
namespace {

using std::chrono::seconds;

TEST(LoginThrottle, BlocksFromTheFifthFailureAndDoublesTheWait) {
  LoginThrottle throttle;
  auto now = LoginThrottle::Clock::time_point() + std::chrono::hours(10);
  for (int i = 1; i < LoginThrottle::kFreeFailures; ++i) {
    EXPECT_EQ(throttle.RecordFailure("10.0.0.1", now), i);
    EXPECT_EQ(throttle.RetryAfter("10.0.0.1", now), seconds(0));
  }
  throttle.RecordFailure("10.0.0.1", now);
  EXPECT_EQ(throttle.RetryAfter("10.0.0.1", now), LoginThrottle::kFirstBlock);
  EXPECT_EQ(throttle.RetryAfter("10.0.0.2", now), seconds(0));

  now += LoginThrottle::kFirstBlock;
  EXPECT_EQ(throttle.RetryAfter("10.0.0.1", now), seconds(0));
  throttle.RecordFailure("10.0.0.1", now);
  EXPECT_EQ(throttle.RetryAfter("10.0.0.1", now),
            2 * LoginThrottle::kFirstBlock);
  EXPECT_EQ(
      throttle.RetryAfter("10.0.0.1", now + std::chrono::milliseconds(1500)),
      2 * LoginThrottle::kFirstBlock - seconds(1));  // rounded up
}

TEST(LoginThrottle, WaitIsCappedAndSuccessClears) {
  LoginThrottle throttle;
  auto now = LoginThrottle::Clock::time_point() + std::chrono::hours(10);
  for (int i = 0; i < 60; ++i) throttle.RecordFailure("a", now);
  EXPECT_EQ(throttle.RetryAfter("a", now), LoginThrottle::kMaxBlock);
  throttle.RecordSuccess("a");
  EXPECT_EQ(throttle.RetryAfter("a", now), seconds(0));
  EXPECT_EQ(throttle.RecordFailure("a", now), 1);
}

TEST(LoginThrottle, OldFailuresAreForgotten) {
  LoginThrottle throttle;
  auto now = LoginThrottle::Clock::time_point() + std::chrono::hours(10);
  for (int i = 1; i < LoginThrottle::kFreeFailures; ++i)
    throttle.RecordFailure("a", now);
  now += LoginThrottle::kForget;
  EXPECT_EQ(throttle.RecordFailure("a", now), 1);
}

TEST(LoginThrottle, ManyAddressesStayBounded) {
  LoginThrottle throttle;
  auto now = LoginThrottle::Clock::time_point() + std::chrono::hours(10);
  for (size_t i = 0; i < LoginThrottle::kMaxAddresses + 10; ++i) {
    throttle.RecordFailure("addr" + std::to_string(i), now + seconds(i));
  }
  // The newest address is still counted; the stalest gave way.
  auto later = now + seconds(LoginThrottle::kMaxAddresses + 10);
  std::string newest =
      "addr" + std::to_string(LoginThrottle::kMaxAddresses + 9);
  EXPECT_EQ(throttle.RecordFailure(newest, later), 2);
  EXPECT_EQ(throttle.RecordFailure("addr0", later), 1);
}

}  // namespace
}  // namespace nivo::host
