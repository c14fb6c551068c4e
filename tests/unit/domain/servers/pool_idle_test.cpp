/*
 * Checks how an unused pooled server is judged: it becomes idle, lingers, or is stopped.
 * idle_start_ms picks the moment idleness began, and judge_idle_server compares the time since
 * then with the linger. wall_instant supplies the clock reading in seconds and milliseconds, and
 * idle_from writes that reading into a record so that later judgements can use it.
 */
#include "core/domain/servers/pool_idle.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace tallyforge::domain::servers {
namespace {

using namespace std::chrono_literals;

// Builds a valid record in which just the three fields that matter to the verdict vary.
ServerRecord pool_idle_record(std::optional<std::uint64_t> idle_since,
                              std::optional<std::uint64_t> idle_since_ms,
                              std::optional<std::uint64_t> linger_ms) {
  return ServerRecord{7,
                      *ProcessIdentity::make("100"),
                      *LaunchArgv::make({"srv"}),
                      TcpAddress{9},
                      idle_since,
                      idle_since_ms,
                      std::nullopt,
                      linger_ms};
}

TEST(PoolIdle, VerdictsFollowTheIdleStartAndTheLinger) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Both fields name the same moment; the extra 500 ms shows which precision was used.
  const WallInstant now{1'000'000, 1'000'000'500};
  struct Case {
    const char* what;
    ServerRecord record;
    std::chrono::milliseconds linger;
    std::uint64_t idle_start;
    IdleVerdict verdict;
  };
  // A server stops once its idle time reaches the linger. With seconds alone, 999,999 becomes
  // 999,999,000 ms, which is 1,500 ms before now: a linger of 1500 stops it and 1501 keeps it. max
  // / 999 times 1000 does not fit in 64 bits, so the start is held at max rather than wrapping to
  // a small, long-past time. A start after now counts as 0 ms idle. A record's own linger of 400
  // beats the caller's hour, since 500 ms have passed.
  const std::vector<Case> cases = {
      {"first idle reclaim", pool_idle_record({}, {}, {}), 60s, now.millis,
       IdleVerdict::becomes_idle},
      {"linger 0 stops at the first idle reclaim", pool_idle_record({}, {}, {}), 0ms, now.millis,
       IdleVerdict::stop},
      {"negative linger counts as 0", pool_idle_record({}, {}, {}), -5ms, now.millis,
       IdleVerdict::stop},
      {"milliseconds win over seconds", pool_idle_record(1, 1'000'000'000, {}), 501ms,
       1'000'000'000, IdleVerdict::lingering},
      {"idle exactly the linger", pool_idle_record(1, 1'000'000'000, {}), 500ms, 1'000'000'000,
       IdleVerdict::stop},
      {"seconds alone are multiplied", pool_idle_record(999'999, {}, {}), 1500ms, 999'999'000,
       IdleVerdict::stop},
      {"seconds alone still lingering", pool_idle_record(999'999, {}, {}), 1501ms, 999'999'000,
       IdleVerdict::lingering},
      {"seconds saturate", pool_idle_record(max / 999, {}, {}), 1ms, max, IdleVerdict::lingering},
      {"idle start in the future is idle for 0", pool_idle_record(2'000'000, 2'000'000'000, {}),
       1ms, 2'000'000'000, IdleVerdict::lingering},
      {"the record's linger beats the caller's", pool_idle_record(1, 1'000'000'000, 400), 3600s,
       1'000'000'000, IdleVerdict::stop},
      {"the record's linger 0 beats the caller's", pool_idle_record({}, {}, 0), 3600s, now.millis,
       IdleVerdict::stop},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(idle_start_ms(c.record, now), c.idle_start) << c.what;
    EXPECT_EQ(judge_idle_server(c.record, c.linger, now), c.verdict) << c.what;
  }
}

TEST(PoolIdle, WallInstantAndIdleMarking) {
  using std::chrono::system_clock;
  // The extra 123 ms must be cut from the seconds but kept in the milliseconds.
  const auto at = system_clock::time_point(1'700'000'000'123ms);
  const WallInstant instant = wall_instant(at);
  EXPECT_EQ(instant.seconds, 1'700'000'000U);
  EXPECT_EQ(instant.millis, 1'700'000'000'123U);
  // The fields are unsigned, so a time before 1970 becomes 0 instead of wrapping to a huge value.
  const WallInstant before = wall_instant(system_clock::time_point(-5s));
  EXPECT_EQ(before.seconds, 0U);
  EXPECT_EQ(before.millis, 0U);

  // Marking fills both idle fields from one instant and keeps the record's own linger.
  const ServerRecord idle = idle_from(pool_idle_record({}, {}, 5), instant);
  EXPECT_EQ(idle.idle_since, 1'700'000'000U);
  EXPECT_EQ(idle.idle_since_ms, 1'700'000'000'123U);
  EXPECT_EQ(idle.linger_ms, 5U);
}

}  // namespace
}  // namespace tallyforge::domain::servers
