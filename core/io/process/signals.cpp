// Signal handling in three small pieces that must stay async-signal-safe.
//
// The handler is the whole policy: the first SIGINT/SIGTERM only raises a
// flag (the run's threads notice it at their next check and stop their
// children with the usual TERM, grace, KILL sequence); a second one means the
// user will not wait for that, so the process ends with 130 at once. Ending at
// once must not orphan the harnesses, which run in process groups of their
// own and therefore never saw the terminal's Ctrl-C: before _exit the handler
// sends SIGKILL to every group in the registry.
//
// The registry is a fixed array of atomic pids. Registering claims a zero
// slot with compare-and-swap; unregistering zeroes the slot that holds the
// group. The handler only loads slots and calls kill(2), so walking it from a
// signal handler is safe whatever the other threads are doing. A group is
// removed before its leader is reaped: while the leader is unreaped its pid
// cannot be reused, so the handler never signals a stranger's group.
//
// One gap needs care: between posix_spawn returning and the registration a
// group exists that the table does not know. SpawnWindow closes it. The
// spawning thread blocks both signals for that stretch (so the handler cannot
// run on it and wait for itself) and counts itself in flight; the
// second-signal path waits, with a bound, until no spawn is in flight and
// then walks the table again.
//
// The second signal may also owe the user some files: a mocked run installs
// hooks into the project and must put them back even when it ends at once.
// The run publishes a cleanup (a function and its prepared data) that the
// handler calls after the kills. Installing and restoring happen inside a
// CleanupWindow, for the same reason a spawn happens inside a SpawnWindow:
// the handler must not run the cleanup over a half-done step on the same
// thread, and on another thread it waits until the step is over.
#include "core/io/process/signals.hpp"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>

namespace tallyforge::io {

namespace {

static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<pid_t>::is_always_lock_free);
static_assert(std::atomic<std::size_t>::is_always_lock_free);
static_assert(std::atomic<const SecondSignalCleanup*>::is_always_lock_free);

constexpr int k_second_signal_status = 130;
// How long the second-signal path waits for spawns in flight: 200 steps of
// 5 ms. A spawn takes well under a millisecond; the bound only guards
// against a thread stuck inside one.
constexpr int k_in_flight_wait_steps = 200;
constexpr long k_in_flight_step_ns = 5'000'000;

std::atomic<bool> g_signal_cancelled{false};
std::atomic<std::uint64_t> g_signal_count{0};
std::atomic<std::size_t> g_spawns_in_flight{0};
std::atomic<std::size_t> g_cleanups_in_flight{0};
std::atomic<const SecondSignalCleanup*> g_second_signal_cleanup{nullptr};
// A restore writes and syncs a few small files; the bound only guards
// against a thread stuck in one (2000 steps of 5 ms).
constexpr int k_cleanup_wait_steps = 2000;
std::array<std::atomic<pid_t>, k_child_group_capacity> g_child_groups{};

void kill_registered_groups() noexcept {
  for (const auto& slot : g_child_groups) {
    const pid_t group = slot.load();
    if (group > 0) ::kill(-group, SIGKILL);
  }
}

void wait_while_in_flight(const std::atomic<std::size_t>& counter, int steps) noexcept {
  for (int step = 0; step < steps && counter.load() != 0; ++step) {
    const timespec pause{0, k_in_flight_step_ns};
    ::nanosleep(&pause, nullptr);
  }
}

void run_second_signal_cleanup() noexcept {
  wait_while_in_flight(g_cleanups_in_flight, k_cleanup_wait_steps);
  const SecondSignalCleanup* cleanup = g_second_signal_cleanup.load();
  if (cleanup != nullptr && cleanup->run != nullptr) cleanup->run(cleanup->context);
}

sigset_t cancel_signals() noexcept {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

std::expected<void, support::OsError> install_one(int signal_number, const char* what) {
  struct sigaction action {};
  action.sa_handler = handle_cancel_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (::sigaction(signal_number, &action, nullptr) != 0) {
    return std::unexpected(support::OsError::from_errno(what));
  }
  return {};
}

}  // namespace

extern "C" void handle_cancel_signal(int) {
  const int saved_errno = errno;
  g_signal_cancelled.store(true);
  if (g_signal_count.fetch_add(1) != 0) {
    kill_registered_groups();
    wait_while_in_flight(g_spawns_in_flight, k_in_flight_wait_steps);
    kill_registered_groups();
    run_second_signal_cleanup();
    ::_exit(k_second_signal_status);
  }
  errno = saved_errno;
}

std::expected<void, support::OsError> install_interrupt_handlers() {
  if (auto installed = install_one(SIGINT, "sigaction SIGINT"); !installed) return installed;
  return install_one(SIGTERM, "sigaction SIGTERM");
}

bool signal_cancelled() noexcept { return g_signal_cancelled.load(); }

bool cancel_requested(const std::atomic<bool>& run_cancel) noexcept {
  return run_cancel.load() || g_signal_cancelled.load();
}

void ignore_broken_pipe_signal() noexcept { ::signal(SIGPIPE, SIG_IGN); }

bool register_child_group(pid_t group) noexcept {
  if (group <= 0) return false;
  for (auto& slot : g_child_groups) {
    pid_t empty = 0;
    if (slot.load() == 0 && slot.compare_exchange_strong(empty, group)) return true;
  }
  return false;
}

void unregister_child_group(pid_t group) noexcept {
  if (group <= 0) return;
  for (auto& slot : g_child_groups) {
    pid_t expected = group;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

std::size_t registered_child_groups() noexcept {
  std::size_t count = 0;
  for (const auto& slot : g_child_groups) {
    if (slot.load() != 0) ++count;
  }
  return count;
}

void publish_second_signal_cleanup(const SecondSignalCleanup* cleanup) noexcept {
  g_second_signal_cleanup.store(cleanup);
}

SignalWindow::SignalWindow(std::atomic<std::size_t>& in_flight) noexcept : m_in_flight(in_flight) {
  const sigset_t blocked = cancel_signals();
  ::pthread_sigmask(SIG_BLOCK, &blocked, &m_previous_mask);
  m_in_flight.fetch_add(1);
}

SignalWindow::~SignalWindow() {
  m_in_flight.fetch_sub(1);
  ::pthread_sigmask(SIG_SETMASK, &m_previous_mask, nullptr);
}

SpawnWindow::SpawnWindow() noexcept : SignalWindow(g_spawns_in_flight) {}

CleanupWindow::CleanupWindow() noexcept : SignalWindow(g_cleanups_in_flight) {}

}  // namespace tallyforge::io
