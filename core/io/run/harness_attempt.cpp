/*
 * Takes a ProcessJob through one child process to a ProcessOutcome in steps: launch_attempt reads
 * the clocks, spawns the child and feeds it, wait_for_exit says how the wait ended,
 * set_wait_status turns that into a status, and finish_attempt ends the child and adds times and
 * output. run_process chains these steps, while run_observed_turn calls the launch and finish
 * steps around its own read loop. Durations and deadlines come from the steady clock, reported
 * times from the wall clock.
 */
#include "core/io/run/harness_attempt.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <tuple>

#include "core/domain/errors.hpp"
#include "core/io/process/signals.hpp"
#include "core/support/assert.hpp"
#include "core/support/saturating.hpp"

namespace tallyforge::io {
namespace {

using std::chrono::steady_clock;

constexpr std::chrono::milliseconds k_poll{50};

const std::string& program_of(const ProcessJob& job) {
  // prepare_command relies on this check: it copies the arguments from begin() + 1, which would be
  // past the end of an empty list.
  TALLYFORGE_ASSERT(!job.argv.empty(), "a job's argument list is never empty");
  return job.argv.front();
}

// Joins a relative directory to the current one as plain text, so "sub" under /srv/run gives
// "/srv/run/sub" and any ".." stays in the result. When the current directory can't be read, the
// relative path comes back unchanged.
std::string pwd_for(const std::string& dir) {
  if (!dir.empty() && dir.front() == '/') return dir;
  std::error_code error;
  const std::filesystem::path cwd = std::filesystem::current_path(error);
  if (error) return dir;
  return cwd.string() + "/" + dir;
}

// Cuts off the fraction, so a timeout of 1500 ms is reported as 1 second and one of 900 ms as 0.
// Only the error sentences use this value; the deadline keeps full precision.
std::uint64_t whole_seconds(std::chrono::nanoseconds timeout) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
}

}  // namespace

support::UnixMillis wall_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<support::UnixMillis>(ms);
}

AttemptStart AttemptStart::now() { return {steady_clock::now(), wall_clock_ms()}; }

// The steady clock does not follow changes to the system time, so this duration can differ from
// the distance between the reported start and finish times.
support::UnixMillis elapsed_ms(Instant start) {
  const auto elapsed = steady_clock::now() - start;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return ms < 0 ? 0 : static_cast<support::UnixMillis>(ms);
}

Command prepare_command(const ProcessJob& job, bool stdin_piped) {
  Command command;
  command.program = program_of(job);
  command.args.assign(job.argv.begin() + 1, job.argv.end());
  command.stdin_mode = stdin_piped ? StdinMode::pipe : StdinMode::null_device;
  command.environment = Environment::inherit();
  if (job.working_dir) {
    command.working_dir = job.working_dir;
    // A harness that reads PWD instead of asking the kernel must see the
    // directory it runs in.
    command.environment.set("PWD", pwd_for(*job.working_dir));
  }
  // The order decides who wins: the job's variables replace inherited ones and the PWD set above,
  // and the removals run last, so a name in both lists ends up unset.
  for (const auto& [name, value] : job.env) command.environment.set(name, value);
  for (const std::string& name : job.unset_env) command.environment.unset(name);
  return command;
}

WaitEnd wait_for_exit(PipedChild& child, std::optional<Instant> deadline,
                      const std::atomic<bool>& cancel) {
  // A run that is already cancelled ends here even if the child has exited. Inside the loop this
  // flag is read after the wait instead, so an exit found in the same slice wins over it.
  if (cancel.load()) return {WaitResult::cancelled, 0};
  while (true) {
    if (signal_cancelled()) return {WaitResult::cancelled, 0};
    const Instant now = steady_clock::now();
    if (deadline && now >= *deadline) return {WaitResult::deadline_passed, 0};
    Instant poll = now + k_poll;
    // Shortens the last slice to end at the deadline. With 120 ms left, the slices end at about
    // 50, 100 and 120 ms, and the next pass reports deadline_passed.
    if (deadline) poll = std::min(poll, *deadline);
    const WaitOutcome wait = wait_child_until(child, poll);
    if (wait.kind == WaitOutcome::Kind::failed) return {WaitResult::wait_failed, 0};
    if (wait.kind == WaitOutcome::Kind::exited) return {WaitResult::exited, wait.raw_status};
    if (cancel.load()) return {WaitResult::cancelled, 0};
  }
}

std::pair<domain::Status, std::optional<std::int32_t>> exit_status_of(int raw_status) {
  // WEXITSTATUS has a meaning only after WIFEXITED. Exit code 3 gives nonzero with 3; a child
  // killed by a signal gives nonzero with no code, and set_wait_status adds the signal number.
  if (WIFEXITED(raw_status)) {
    const std::int32_t code = WEXITSTATUS(raw_status);
    return {code == 0 ? domain::Status::ok : domain::Status::nonzero, code};
  }
  return {domain::Status::nonzero, std::nullopt};
}

domain::ProcessOutcome cancelled_outcome(const ProcessJob& job) {
  domain::ProcessOutcome outcome;
  outcome.status = domain::Status::cancelled;
  outcome.duration_ms = 0;
  outcome.started_at = support::format_utc_millis(wall_clock_ms());
  outcome.finished_at = support::format_utc_millis(wall_clock_ms());
  outcome.error = domain::cancelled_text(program_of(job));
  return outcome;
}

std::expected<LaunchedAttempt, domain::ProcessOutcome> launch_attempt(
    const ProcessJob& job, const AttemptControls& controls, StdinUse stdin_use) {
  // Read before the spawn, so the time spent spawning counts towards both the duration and the
  // timeout.
  const AttemptStart start = AttemptStart::now();
  const auto spawn_failed = [&](std::string error) {
    domain::ProcessOutcome outcome;
    outcome.status = domain::Status::spawn_error;
    outcome.started_at = support::format_utc_millis(start.wall_ms);
    outcome.duration_ms = elapsed_ms(start.instant);
    outcome.error = std::move(error);
    outcome.finished_at = support::format_utc_millis(wall_clock_ms());
    return std::unexpected(std::move(outcome));
  };
  const bool turn = stdin_use == StdinUse::turn;
  auto child = spawn_piped(prepare_command(job, turn || job.stdin_bytes.has_value()),
                           controls.hooks, start.instant);
  if (!child) return spawn_failed(domain::spawn_failure_text(program_of(job), child.error()));
  // A turn ignores the job's bytes and leaves the pipe in the child for open_controlled_turn to
  // take.
  if (!turn && job.stdin_bytes) {
    if (auto fed = child->feed_stdin(*job.stdin_bytes); !fed) {
      return spawn_failed(fed.error().message());
    }
  }
  std::optional<Instant> deadline;
  // Plain addition could overflow with a huge timeout and put the deadline in the past. Without a
  // timeout the deadline stays empty, and only an exit, a cancellation or a failed wait ends the
  // wait.
  if (job.timeout.count() > 0) deadline = support::saturating_add(start.instant, job.timeout);
  return LaunchedAttempt{start, std::move(*child), deadline};
}

void set_wait_status(domain::ProcessOutcome& outcome, const WaitEnd& end, const ProcessJob& job,
                     bool wait_failure_text) {
  switch (end.result) {
    case WaitResult::exited:
      std::tie(outcome.status, outcome.exit_code) = exit_status_of(end.raw_status);
      if (WIFSIGNALED(end.raw_status)) outcome.signal = WTERMSIG(end.raw_status);
      break;
    case WaitResult::deadline_passed:
      outcome.status = domain::Status::timeout;
      outcome.error = domain::timeout_text(program_of(job), whole_seconds(job.timeout));
      break;
    case WaitResult::cancelled:
      outcome.status = domain::Status::cancelled;
      outcome.error = domain::cancelled_text(program_of(job));
      break;
    case WaitResult::wait_failed:
      // run_job treats this status in a retry like a failed launch: it stops retrying and keeps
      // the previous attempt's outcome.
      outcome.status = domain::Status::spawn_error;
      if (wait_failure_text) outcome.error = domain::wait_failed_text(program_of(job));
      break;
  }
}

// Works on an outcome that is already filled in and replaces only status and error, so
// check_answer refreshes the duration and finish time afterwards.
void set_check_cut_status(domain::ProcessOutcome& outcome, bool cancelled, const ProcessJob& job) {
  if (cancelled) {
    outcome.status = domain::Status::cancelled;
    outcome.error = domain::schema_check_cancelled_text(program_of(job));
  } else {
    outcome.status = domain::Status::timeout;
    outcome.error = domain::schema_check_timeout_text(program_of(job), whole_seconds(job.timeout));
  }
}

domain::ProcessOutcome finish_attempt(LaunchedAttempt attempt, domain::ProcessOutcome outcome,
                                      bool kill_now) {
  // Comes before the clock readings below, so the time taken to stop the child and collect its
  // output is part of the duration. Status, exit code, signal and error pass through untouched.
  FinishedOutput output = finish_child(std::move(attempt.child), kill_now);
  outcome.started_at = support::format_utc_millis(attempt.start.wall_ms);
  outcome.duration_ms = elapsed_ms(attempt.start.instant);
  outcome.line_times = {attempt.start.wall_ms, std::move(output.stdout_stamps)};
  outcome.stdout_text = std::move(output.stdout_text);
  outcome.stderr_text = std::move(output.stderr_text);
  outcome.finished_at = support::format_utc_millis(wall_clock_ms());
  return outcome;
}

domain::ProcessOutcome run_process(const ProcessJob& job, const AttemptControls& controls) {
  auto launched = launch_attempt(job, controls);
  if (!launched) return std::move(launched.error());
  const WaitEnd end = wait_for_exit(launched->child, launched->deadline, *controls.cancel);
  domain::ProcessOutcome outcome;
  // Set from the wait's result before the child is stopped, so a signal sent by finish_attempt
  // never shows up as the outcome's signal.
  set_wait_status(outcome, end, job, true);
  // A process that exited by itself gets its time to finish writing; any
  // other is stopped with its whole group at once.
  return finish_attempt(std::move(*launched), std::move(outcome), end.result != WaitResult::exited);
}

}  // namespace tallyforge::io
