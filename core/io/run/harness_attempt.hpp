// One harness attempt: run one prepared process once and report what
// happened as a ProcessOutcome.
//
// run_process spawns the job's program in its own process group with piped
// output, hands the prompt to the stdin writer the child handle owns, and waits
// for the exit, the job's deadline, or a cancellation (the run's cancel flag
// or the process-wide signal flag), looking at the flags at least every
// 50 ms. A child that did not exit by itself is stopped with its whole group
// (SIGTERM, up to 100 ms of grace, SIGKILL), so nothing it started survives.
// Every stdout line keeps its arrival time, as a number of milliseconds.
//
// Also here, shared with the observed turn: preparing the command (working
// directory, PWD, environment), waiting with flags and deadline, and the
// outcome of a job that was never started.
//
// Leaves out retries (job_runner.hpp) and what the output means
// (the attempt report).
//
// Never fails: a failed spawn, a deadline, a cancellation and a failed wait
// are statuses of the outcome. Blocks the calling thread for the attempt;
// attempts on different threads share nothing but the flags.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/domain/run/attempt_outcome.hpp"
#include "core/io/process/child_process.hpp"

namespace tallyforge::io {

// One child process to run, complete.
struct ProcessJob {
  std::vector<std::string> argv{};  // program first; never empty
  std::optional<std::string> working_dir{};
  std::vector<std::pair<std::string, std::string>> env{};  // applied in order
  std::vector<std::string> unset_env{};
  std::optional<std::string> stdin_bytes{};  // none: standard input is /dev/null
  std::chrono::nanoseconds timeout{0};  // from the attempt's start; 0: none; saturated, never wraps
};

// What every attempt of one run shares.
struct AttemptControls {
  const std::atomic<bool>* cancel = nullptr;  // the run's cancel flag, never null
  SpawnHooks* hooks = nullptr;
};

domain::ProcessOutcome run_process(const ProcessJob& job, const AttemptControls& controls);

// The invocation of a job; standard input is a pipe when `stdin_piped`.
// With a working directory the child also gets PWD set to it (made absolute
// against the program's own directory), unless the job's env sets PWD.
Command prepare_command(const ProcessJob& job, bool stdin_piped);

enum class WaitResult : std::uint8_t { exited, deadline_passed, cancelled, wait_failed };

struct WaitEnd {
  WaitResult result = WaitResult::exited;
  int raw_status = 0;  // for exited
};

// Waits for the exit, the deadline or a cancellation: the run's flag first,
// then at each pass the signal flag and the deadline, polling at most 50 ms.
WaitEnd wait_for_exit(PipedChild& child, std::optional<Instant> deadline,
                      const std::atomic<bool>& cancel);

// Status and exit code of an exited child: ok only for exit code 0; a death
// by signal is nonzero without a code.
std::pair<domain::Status, std::optional<std::int32_t>> exit_status_of(int raw_status);

// The outcome of a job the run cancelled before it started: no process,
// duration 0.
domain::ProcessOutcome cancelled_outcome(const ProcessJob& job);

// The wall clock in milliseconds since 1970 (0 before it).
support::UnixMillis wall_clock_ms();
// Milliseconds from `start` to now on the steady clock (0 for a later start).
support::UnixMillis elapsed_ms(Instant start);

// The start of an attempt: both clocks, read once.
struct AttemptStart {
  Instant instant;
  support::UnixMillis wall_ms = 0;
  static AttemptStart now();
};

// A spawned attempt: its child (prompt writer started) and its deadline.
struct LaunchedAttempt {
  AttemptStart start;
  PipedChild child;
  std::optional<Instant> deadline;
};

// How a launch treats the child's standard input.
enum class StdinUse : std::uint8_t {
  job,   // the job's bytes through a writer thread, else /dev/null
  turn,  // always a pipe, left in the child's handle for a controlled turn
};

// Spawns the job and starts its prompt writer; when the spawn fails, or the
// writer's thread cannot start, the spawn-error outcome instead.
std::expected<LaunchedAttempt, domain::ProcessOutcome> launch_attempt(
    const ProcessJob& job, const AttemptControls& controls, StdinUse stdin_use = StdinUse::job);

// The status, exit code and error sentence of how a wait ended. A failed wait
// gets its sentence only when `wait_failure_text` is set.
void set_wait_status(domain::ProcessOutcome& outcome, const WaitEnd& end, const ProcessJob& job,
                     bool wait_failure_text);

// The status (timeout, or cancelled when `cancelled`) and error sentence of
// an attempt whose harness ended by itself but whose answer's schema check
// the deadline or a cancellation cut short; the exit code stays.
void set_check_cut_status(domain::ProcessOutcome& outcome, bool cancelled, const ProcessJob& job);

// Ends the attempt: stops the child with its group unless it exited by
// itself (`kill_now` false), then fills the start and end times, duration,
// output and stamped lines of `outcome`.
domain::ProcessOutcome finish_attempt(LaunchedAttempt attempt, domain::ProcessOutcome outcome,
                                      bool kill_now);

}  // namespace tallyforge::io
