/*
 * Judges from a pool record and a given instant whether an unheld server keeps running.
 * judge_idle_server measures from idle_start_ms to now and compares that with linger_limit_ms. On
 * becomes_idle the caller has to store what idle_from returns, or the next judgement would start
 * counting afresh.
 */
#include "core/domain/servers/pool_idle.hpp"

#include <limits>

namespace tallyforge::domain::servers {

namespace {

std::uint64_t count_since_epoch(std::chrono::system_clock::duration since, auto unit) {
  const auto count = std::chrono::duration_cast<decltype(unit)>(since).count();
  return count <= 0 ? 0 : static_cast<std::uint64_t>(count);
}

}  // namespace

WallInstant wall_instant(std::chrono::system_clock::time_point at) {
  const auto since = at.time_since_epoch();
  return {count_since_epoch(since, std::chrono::seconds{}),
          count_since_epoch(since, std::chrono::milliseconds{})};
}

std::uint64_t idle_start_ms(const ServerRecord& record, const WallInstant& now) {
  if (record.idle_since_ms) return *record.idle_since_ms;
  if (record.idle_since) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Tests by division because the product itself could wrap: 5 gives 5000, while a huge value
    // saturates and then counts as no idle time.
    return *record.idle_since > max / 1000 ? max : *record.idle_since * 1000;
  }
  return now.millis;
}

std::uint64_t linger_limit_ms(const ServerRecord& record, std::chrono::milliseconds linger) {
  if (record.linger_ms) return *record.linger_ms;
  return linger.count() <= 0 ? 0 : static_cast<std::uint64_t>(linger.count());
}

IdleVerdict judge_idle_server(const ServerRecord& record, std::chrono::milliseconds linger,
                              const WallInstant& now) {
  const std::uint64_t start = idle_start_ms(record, now);
  const std::uint64_t idle = now.millis > start ? now.millis - start : 0;
  // With a linger of 0 this stops a server that has no idle start yet, since 0 >= 0.
  if (idle >= linger_limit_ms(record, linger)) return IdleVerdict::stop;
  return record.idle_since ? IdleVerdict::lingering : IdleVerdict::becomes_idle;
}

ServerRecord idle_from(ServerRecord record, const WallInstant& now) {
  // Both fields are set: the verdict looks at the seconds, the arithmetic prefers the
  // milliseconds.
  record.idle_since = now.seconds;
  record.idle_since_ms = now.millis;
  return record;
}

}  // namespace tallyforge::domain::servers
