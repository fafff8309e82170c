/*
 * Drives LoginThrottle with made-up times, passed into each call, so that no test has to sleep.
 * Failures are counted per group, which is one IPv4 address or one IPv6 /64 network; from
 * kFreeFailures on the group must wait, and further failures double the wait up to kMaxBlock. A
 * success, or a quiet time of kForget, clears the count. Beside this, all groups share one budget,
 * and once it is spent even an address that never failed has to wait.
 */
#include "login_throttle.h"

#include <gtest/gtest.h>

namespace nivo::host {
namespace {

using std::chrono::seconds;

TEST(LoginThrottle, BlocksFromTheFifthFailureAndDoublesTheWait) {
  LoginThrottle throttle;
  auto now = LoginThrottle::Clock::time_point() + std::chrono::hours(10);
  // Ends one short of kFreeFailures: these failures are counted but block nobody yet.
  for (int i = 1; i < LoginThrottle::kFreeFailures; ++i) {
    EXPECT_EQ(throttle.RecordFailure("10.0.0.1", now).group_failures, i);
    EXPECT_EQ(throttle.RetryAfter("10.0.0.1", now), seconds(0));
  }
  throttle.RecordFailure("10.0.0.1", now);
  EXPECT_EQ(throttle.RetryAfter("10.0.0.1", now), LoginThrottle::kFirstBlock);
  EXPECT_EQ(throttle.RetryAfter("10.0.0.2", now), seconds(0));

  // The block is over at exactly its full length, but the count remains, so a single further
  // failure brings a doubled wait.
  now += LoginThrottle::kFirstBlock;
  EXPECT_EQ(throttle.RetryAfter("10.0.0.1", now), seconds(0));
  throttle.RecordFailure("10.0.0.1", now);
  EXPECT_EQ(throttle.RetryAfter("10.0.0.1", now),
            2 * LoginThrottle::kFirstBlock);
  // After 1.5 of the seconds have passed, half a second more than a whole number is left. Rounding
  // down would send the client back too early.
  EXPECT_EQ(
      throttle.RetryAfter("10.0.0.1", now + std::chrono::milliseconds(1500)),
      2 * LoginThrottle::kFirstBlock - seconds(1));  // rounded up
}

TEST(LoginThrottle, WaitIsCappedAndSuccessClears) {
  LoginThrottle throttle;
  auto now = LoginThrottle::Clock::time_point() + std::chrono::hours(10);
  // Doubling alone would take the wait far beyond kMaxBlock.
  for (int i = 0; i < 60; ++i) throttle.RecordFailure("a", now);
  EXPECT_EQ(throttle.RetryAfter("a", now), LoginThrottle::kMaxBlock);
  throttle.RecordSuccess("a");
  // The global budget that these failures spent still holds for a while.
  now += LoginThrottle::kGlobalWindow;
  EXPECT_EQ(throttle.RetryAfter("a", now), seconds(0));
  EXPECT_EQ(throttle.RecordFailure("a", now).group_failures, 1);
}

TEST(LoginThrottle, OldFailuresAreForgotten) {
  LoginThrottle throttle;
  auto now = LoginThrottle::Clock::time_point() + std::chrono::hours(10);
  for (int i = 1; i < LoginThrottle::kFreeFailures; ++i)
    throttle.RecordFailure("a", now);
  // The count stood one below the limit; had it survived, the next failure would start a block
  // instead of counting as 1.
  now += LoginThrottle::kForget;
  EXPECT_EQ(throttle.RecordFailure("a", now).group_failures, 1);
}

TEST(LoginThrottle, ManyAddressesStayBounded) {
  LoginThrottle throttle;
  auto now = LoginThrottle::Clock::time_point() + std::chrono::hours(10);
  // Each address fails one second after the one before, which makes addr0 the stalest when room
  // runs out.
  for (size_t i = 0; i < LoginThrottle::kMaxAddresses + 10; ++i) {
    throttle.RecordFailure("addr" + std::to_string(i), now + seconds(i));
  }
  // The newest address is still counted; the stalest gave way.
  auto later = now + seconds(LoginThrottle::kMaxAddresses + 10);
  std::string newest =
      "addr" + std::to_string(LoginThrottle::kMaxAddresses + 9);
  // A count of 2 shows that the newest entry was kept, and the 1 for addr0 that its entry had
  // gone.
  EXPECT_EQ(throttle.RecordFailure(newest, later).group_failures, 2);
  EXPECT_EQ(throttle.RecordFailure("addr0", later).group_failures, 1);
}

TEST(LoginThrottle, GroupsIpv6ByNetworkAndMappedIpv4AsIpv4) {
  struct Case {
    char const* address;
    char const* group;
  } const cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"::1", "0:0:0:0::/64"},
      {"not an address", "not an address"},
  };
  // An IPv6 group is the first four parts of the address in lower case without leading zeros, so
  // ::1 gives 0:0:0:0::/64. Text that is no address is its own group.
  for (Case const& c : cases) {
    EXPECT_EQ(LoginThrottle::GroupOf(c.address), c.group) << c.address;
  }
  LoginThrottle throttle;
  auto now = LoginThrottle::Clock::time_point() + std::chrono::hours(10);
  for (int i = 1; i <= LoginThrottle::kFreeFailures; ++i) {
    // Each failure comes from a different address, yet together they reach the limit of their
    // shared /64.
    throttle.RecordFailure("2001:db8:1:2::" + std::to_string(i), now);
  }
  EXPECT_GT(throttle.RetryAfter("2001:db8:1:2:abcd::9", now), seconds(0));
  EXPECT_EQ(throttle.RetryAfter("2001:db8:1:3::1", now), seconds(0));
}

TEST(LoginThrottle, RotatingAddressesSpendOneGlobalBudget) {
  LoginThrottle throttle;
  auto now = LoginThrottle::Clock::time_point() + std::chrono::hours(10);
  int spent = 0;
  for (size_t i = 0; i < LoginThrottle::kGlobalBudget; ++i) {
    std::string const address = "198.51.100." + std::to_string(i);
    ASSERT_EQ(throttle.RetryAfter(address, now), seconds(0)) << i;
    LoginThrottle::Failure failure = throttle.RecordFailure(address, now);
    // Adds 0 or 1, so the sum tells how many failures reported the budget as spent.
    spent += failure.budget_spent;
    now += std::chrono::milliseconds(100);  // ten a second
  }
  EXPECT_EQ(spent, 1);  // said once, when it happened
  // This address has no failures of its own; it waits because of the shared budget alone.
  EXPECT_GT(throttle.RetryAfter("203.0.113.1", now), seconds(0));
  EXPECT_FALSE(throttle.RecordFailure("203.0.113.1", now).budget_spent);
  now += LoginThrottle::kGlobalWindow;
  EXPECT_EQ(throttle.RetryAfter("203.0.113.2", now), seconds(0));
}

}  // namespace
}  // namespace nivo::host
