// Cancellation by SIGINT and SIGTERM, and the registry of live harness
// process groups.
//
// Offers:
// - install_interrupt_handlers: the first SIGINT or SIGTERM sets the
//   process-wide flag that signal_cancelled() reads; the run's loops watch it
//   and stop their children in order. A second signal (of either kind) sends
//   SIGKILL to every process group still in the registry and ends the process
//   at once with status 130, so a user who presses Ctrl-C twice never leaves
//   a harness running. Work that must still happen then (putting back the
//   files a mocked run changed) is published as a SecondSignalCleanup and
//   runs after the groups are killed, before the process ends.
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
// only lock-free atomics and calls only kill, nanosleep, the published
// cleanup and _exit; the registry is a fixed table of atomic slots.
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

// A scope that blocks SIGINT and SIGTERM on this thread (so the
// second-signal path never runs here, half-way through the scope's work) and
// counts itself in flight, so that path, taken on another thread, waits for
// it. Its two kinds follow.
class SignalWindow {
 public:
  SignalWindow(const SignalWindow&) = delete;
  SignalWindow& operator=(const SignalWindow&) = delete;

 protected:
  explicit SignalWindow(std::atomic<std::size_t>& in_flight) noexcept;
  ~SignalWindow();

 private:
  std::atomic<std::size_t>& m_in_flight;
  sigset_t m_previous_mask;
};

// Scope of one spawn and its registration: the second signal kills again
// once no spawn is in flight.
class SpawnWindow : public SignalWindow {
 public:
  SpawnWindow() noexcept;
};

// What the second signal does before the process ends, after the harness
// groups are killed. `run` is called from the signal handler: it may use
// async-signal-safe calls only, and `context` must stay valid and unchanged
// while the cleanup is published.
struct SecondSignalCleanup {
  void (*run)(const void* context) noexcept = nullptr;
  const void* context = nullptr;
};

// Publishes `cleanup` (replacing the one published before), or withdraws it
// with nullptr. The pointed-to record must outlive its publication.
void publish_second_signal_cleanup(const SecondSignalCleanup* cleanup) noexcept;

// Scope of work that the published cleanup must not overlap (installing or
// restoring the files the cleanup restores): the second signal runs the
// cleanup once no such work is in flight.
class CleanupWindow : public SignalWindow {
 public:
  CleanupWindow() noexcept;
};

}  // namespace tallyforge::io
