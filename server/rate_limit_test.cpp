// The rate limiter's counting and its memory bound, on a clock the test moves.
#include "server/rate_limit.h"

#include <gtest/gtest.h>

namespace kiv::server {
namespace {

using std::chrono::seconds;
using Clock = RateLimiter::Clock;

TEST(RateLimiterTest, CountsPerKeyAndSaysWhenTheWindowEnds) {
  RateLimiter lim(3, seconds(60));
  Clock::time_point t0{};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lim.Hit("a", t0 + seconds(i)), 0) << i;
  EXPECT_EQ(lim.Check("a", t0 + seconds(3)), 57);
  EXPECT_EQ(lim.Hit("a", t0 + seconds(3)), 57);
  // Refused events do not count: the window still ends at t0+60.
  EXPECT_EQ(lim.Hit("a", t0 + std::chrono::milliseconds(59500)), 1);
  EXPECT_EQ(lim.Hit("b", t0 + seconds(10)), 0);
  EXPECT_EQ(lim.Hit("a", t0 + seconds(60)), 0);
  EXPECT_EQ(lim.Check("a", t0 + seconds(60)), 0);

  RateLimiter off(0, seconds(60));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(off.Hit("a", t0), 0);
}

TEST(RateLimiterTest, AFloodOfDistinctKeysStaysWithinTheBound) {
  RateLimiter lim(1, seconds(60), /*maxKeys=*/100);
  Clock::time_point t0{};
  for (int i = 0; i < 100000; ++i) {
    ASSERT_EQ(lim.Hit("flood-" + std::to_string(i), t0 + std::chrono::milliseconds(i / 100)), 0);
    ASSERT_LE(lim.Size(), 100u);
  }
  // The newest keys are still held and limited; the oldest made way.
  EXPECT_GT(lim.Hit("flood-99999", t0 + seconds(2)), 0);
  EXPECT_EQ(lim.Hit("flood-0", t0 + seconds(2)), 0);

  // Once their windows are over, keys go as soon as a new one arrives.
  EXPECT_EQ(lim.Hit("late", t0 + seconds(200)), 0);
  EXPECT_EQ(lim.Size(), 1u);

  // Keys that come back again and again keep one entry each.
  RateLimiter again(1000, seconds(1), 10);
  for (int i = 0; i < 10000; ++i) {
    ASSERT_EQ(again.Hit("k" + std::to_string(i % 5), t0 + std::chrono::milliseconds(i * 7)), 0);
  }
  EXPECT_EQ(again.Size(), 5u);
}

}  // namespace
}  // namespace kiv::server
