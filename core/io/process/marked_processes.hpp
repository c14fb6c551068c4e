// Marked processes: stopping every process of this user whose environment
// carries a marker entry NAME=VALUE.
//
// Processes that outlive their starter and leave its process group (a shared
// server in its own session, and whatever it started) cannot be stopped
// through a group. They inherit a marker in their environment instead, and
// stop_marked_processes finds them by it in /proc: SIGTERM to each, rescans
// every 50 ms until the grace ends (returning early once all are gone), then
// SIGKILL to what is left, rescanning for up to 1 s more.
//
// Leaves out printing: the caller reports errors and survivors itself.
// Processes of other users are never examined, and the program never signals
// itself.
//
// Failure: an OsError without a number for a refused marker ("process marker
// \"NAME\": reason"), or the error of reading /proc. Nothing is signalled
// before the marker is checked.
//
// Thread-safe: no shared state; a call blocks for up to the grace plus about
// one second.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/support/os_error.hpp"

namespace tallyforge::io {

struct ProcessMarker {
  std::string name;
  std::string value;
};

struct MarkedStopReport {
  std::vector<pid_t> terminated;  // sent SIGTERM, in order of sending
  std::vector<pid_t> killed;      // sent SIGKILL, in order of sending
  std::vector<pid_t> survivors;   // still marked when the kill phase ended, ascending
};

std::expected<MarkedStopReport, support::OsError> stop_marked_processes(
    const ProcessMarker& marker, std::chrono::nanoseconds grace);

// The pids of the processes owned by the effective user, in /proc order.
std::expected<std::vector<pid_t>, support::OsError> list_pids();

// True when /proc/<pid>/environ is readable and one of its entries is exactly
// `entry`.
bool read_environ(pid_t pid, std::string_view entry);

// The value of the variable `name` in /proc/<pid>/environ; none when that
// is unreadable or holds no such entry.
std::optional<std::string> environ_value(pid_t pid, std::string_view name);

// What one scan remembers for the next one.
struct ScanState {
  std::vector<pid_t> previous;
  bool all_gone = true;
};

// One scan: the ascending pids other than our own that carry `entry`; first
// notes in `state.all_gone` whether every pid of the previous scan is gone.
std::expected<std::vector<pid_t>, support::OsError> scan_marked(ScanState& state,
                                                                std::string_view entry);

}  // namespace tallyforge::io
