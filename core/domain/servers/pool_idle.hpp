// When an unheld pooled server stops: the idle-time arithmetic of the pool,
// apart from the files and the clock so that it can be checked against any
// instant.
//
// A server nobody holds becomes idle at the first reclaim that finds it so
// (the record gains "idle_since" in seconds and "idle_since_ms"); it is
// stopped by the first reclaim at which it has been idle for at least its
// linger: the record's own "linger_ms" when present (the shared app-server
// records the linger it was started with), else the reclaimer's. Records of
// older versions may carry "idle_since" alone, read as whole seconds. An
// idle start later than now (the wall clock moved back) counts as idle for
// no time at all rather than wrapping round.
//
// Pure; safe on any thread.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/domain/servers/pool_record.hpp"

namespace tallyforge::domain::servers {

// One wall-clock instant in the record's two units.
struct WallInstant {
  std::uint64_t seconds = 0;  // whole seconds since the Unix epoch
  std::uint64_t millis = 0;   // whole milliseconds since the Unix epoch
};

// 0 for instants before the epoch.
WallInstant wall_instant(std::chrono::system_clock::time_point at);

// "idle_since_ms", else "idle_since" x 1000 (saturating), else now.
std::uint64_t idle_start_ms(const ServerRecord& record, const WallInstant& now);

// The record's "linger_ms", else `linger` in whole milliseconds (0 when
// negative).
std::uint64_t linger_limit_ms(const ServerRecord& record, std::chrono::milliseconds linger);

enum class IdleVerdict : std::uint8_t {
  lingering,     // keep it; the record already notes its idle start
  becomes_idle,  // keep it; write the record with idle_since set to now
  stop,          // idle for its whole linger
};

IdleVerdict judge_idle_server(const ServerRecord& record, std::chrono::milliseconds linger,
                              const WallInstant& now);

// The record marked idle from `now`.
ServerRecord idle_from(ServerRecord record, const WallInstant& now);

}  // namespace tallyforge::domain::servers
