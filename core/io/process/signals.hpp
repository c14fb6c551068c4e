// Cancellation by SIGINT and SIGTERM, and the registry of live harness
// process groups.
//
// Offers:
// - install_interrupt_handlers: the first SIGINT or SIGTERM sets the
//   process-wide flag that signal_cancelled() reads; the run's loops watch it
//   and stop their children in order. A second signal (of either kind) sends
//   SIGKILL to every process group still in the registry and ends the process
//   at once with status 130, so a user who presses Ctrl-C twice never leaves
//   a harness running.
// - The registry of child process groups: the child-process layer registers
//   each group it starts and removes it just before reaping its leader.
//   SpawnWindow marks the stretch from a spawn to its registration, so the
//   second-signal path can wait for a spawn in flight instead of missing it.
// - ignore_broken_pipe_signal: writes to a closed pipe fail with EPIPE
//   instead of killing the program.
//
// Leaves out restoring the previous dispositions: once installed, the
// handlers stay for the life of the process, and the flag is never cleared.
//
// Failure: installing returns the OsError of the first sigaction that failed.
//
// Thread-safe and async-signal-safe where it matters: the handler touches
// only lock-free atomics and calls only kill, nanosleep and _exit; the
// registry is a fixed table of atomic slots.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <expected>

#include "core/support/os_error.hpp"

namespace tallyforge::io {

// Installs the cancellation handler for SIGINT, then for SIGTERM (SA_RESTART,
// empty mask). When SIGINT fails, SIGTERM is not tried.
std::expected<void, support::OsError> install_interrupt_handlers();

// The handler itself; exposed so its behaviour is nameable, not to be called.
extern "C" void handle_cancel_signal(int signal_number);

// True once a handled signal arrived; never cleared.
bool signal_cancelled() noexcept;

// The question every run loop asks: was the run cancelled, by its own flag or
// by a signal?
bool cancel_requested(const std::atomic<bool>& run_cancel) noexcept;

// Sets SIGPIPE to be ignored for the whole process.
void ignore_broken_pipe_signal() noexcept;

// How many process groups the registry can hold at once. A group beyond that
// is still stopped in order by its owner; only the second-signal kill misses
// it.
inline constexpr std::size_t k_child_group_capacity = 4096;

// Adds a process group id (> 0). False when the table is full.
bool register_child_group(pid_t group) noexcept;
// Removes it again; a group that was never registered is ignored.
void unregister_child_group(pid_t group) noexcept;
// Number of registered groups (for tests and diagnostics).
std::size_t registered_child_groups() noexcept;

// Scope of one spawn and its registration: blocks SIGINT and SIGTERM on this
// thread (so the second-signal path never runs here, mid-spawn) and counts the
// spawn as in flight until the scope ends.
class SpawnWindow {
 public:
  SpawnWindow() noexcept;
  ~SpawnWindow();
  SpawnWindow(const SpawnWindow&) = delete;
  SpawnWindow& operator=(const SpawnWindow&) = delete;

 private:
  sigset_t m_previous_mask;
};

}  // namespace tallyforge::io
