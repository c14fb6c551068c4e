/*
 * Checks that additions and conversions from seconds clamp to the largest representable value
 * instead of wrapping. The cases cover plain counts, durations and steady-clock deadlines, with
 * inputs just below, at and past each limit.
 */
#include "core/support/saturating.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace tallyforge::support {
namespace {

using std::chrono::nanoseconds;
using Instant = std::chrono::steady_clock::time_point;

TEST(Saturating, CountsStopAtTheTop) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(saturating_add(2, 3), 5u);
  EXPECT_EQ(saturating_add(max - 1, 1), max);
  EXPECT_EQ(saturating_add(max - 1, 2), max);
}

TEST(Saturating, SecondsBeyondNanosecondsBecomeTheLongestSpan) {
  EXPECT_EQ(saturating_seconds<nanoseconds>(0), nanoseconds(0));
  // 9'223'372'036 is the last whole second whose nanoseconds fit in a signed 64-bit count, so this
  // case must stay exact and the next one must clamp.
  EXPECT_EQ(saturating_seconds<nanoseconds>(9'223'372'036), nanoseconds(9'223'372'036'000'000'000));
  EXPECT_EQ(saturating_seconds<nanoseconds>(9'223'372'037), nanoseconds::max());
  EXPECT_EQ(saturating_seconds<nanoseconds>(10'000'000'000), nanoseconds::max());
  EXPECT_EQ(saturating_seconds<std::chrono::seconds>(std::numeric_limits<std::uint64_t>::max()),
            std::chrono::seconds::max());
}

TEST(Saturating, DeadlinesStopAtTheClocksEnd) {
  const Instant start{nanoseconds(5'000'000'000)};
  EXPECT_EQ(saturating_add(start, nanoseconds(7)), Instant{nanoseconds(5'000'000'007)});
  EXPECT_EQ(saturating_add(start, nanoseconds::max()), Instant::max());
  EXPECT_EQ(saturating_add(Instant::max() - nanoseconds(1), nanoseconds(1)), Instant::max());
  const Instant before_epoch{nanoseconds(-5)};
  // A huge span alone is no overflow: -5 plus the maximum still fits, so the exact sum is
  // expected.
  EXPECT_EQ(saturating_add(before_epoch, nanoseconds::max()),
            Instant{nanoseconds::max() - nanoseconds(5)});
}

}  // namespace
}  // namespace tallyforge::support
