// What one harness attempt left behind, as the process layer reports it and
// the attempt report reads it.
//
// ProcessOutcome is one run of a harness process: its status, exit code,
// wall-clock start and end, duration, everything it printed and when each
// stdout line arrived, and the user-facing sentence of an attempt
// that did not run to its own end. JobOutcome is the last attempt of a job
// together with the number of attempts its retries made and, when already
// made, the reading of its output and the check of its answer against the
// run's schema. The texts of the sentences live here too, so that every
// runner words them alike.
//
// Plain values, filled by core/io; thread-safe as values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/interpret/output_interpretation.hpp"
#include "core/domain/interpret/stream_timing.hpp"
#include "core/domain/interpret/structured.hpp"
#include "core/domain/report/result_values.hpp"
#include "core/support/os_error.hpp"
#include "core/support/time/utc_time.hpp"

namespace tallyforge::domain {

struct ProcessOutcome {
  Status status = Status::ok;  // ok, nonzero, timeout, cancelled or spawn_error
  std::optional<std::int32_t> exit_code;
  std::optional<support::UnixMillis> duration_ms;
  std::string started_at;   // UTC text with milliseconds
  std::string finished_at;  // UTC text with milliseconds
  std::string stdout_text;  // invalid UTF-8 replaced by U+FFFD
  std::string stderr_text;
  LineTimes line_times;  // when each stdout line arrived
  std::optional<std::string> error;
  // The signal that ended a process which tallyforge did not stop (it died
  // by itself, or someone else killed it).
  std::optional<int> signal;
};

struct JobOutcome {
  ProcessOutcome outcome;
  // Processes run for the job, retries included; 0 for a job never started.
  std::uint32_t attempts = 0;
  // The reading of the last attempt's output, when the runner already made
  // it (to decide a retry): the report then reads the output no second time.
  std::optional<Interpretation> seen;
  // The last attempt's answer checked against the run's schema, when the
  // runner made that check: the report then does not validate again.
  std::optional<StructuredAnswer> checked;
};

// "failed to spawn `{program}`: {error}" and, where one fits the error, a
// suggestion: ". Suggestion: check the binary exists and is executable (try
// `tallyforge detect`)" for a program that cannot be executed, others for a
// working directory that cannot be entered ("chdir" step), a command line
// that is too long, too many open files or no processes left; none for the
// rest.
std::string spawn_failure_text(std::string_view program, const support::OsError& error);
// "harness `{harness}` was killed by signal {signal} ({name})", the name as
// "SIGKILL" (or "SIGRTMIN+n"; "unknown" for a number the system does not name).
std::string killed_by_signal_text(std::string_view harness, int signal);
// "`{program}` exceeded the {seconds}s timeout and was killed. Suggestion:
// raise --timeout or simplify the prompt".
std::string timeout_text(std::string_view program, std::uint64_t seconds);
// "`{program}` was cancelled: tallyforge terminated it and its descendants
// before it finished. Suggestion: re-run when the work should complete".
std::string cancelled_text(std::string_view program);
// "the schema check of `{program}`'s answer exceeded the {seconds}s timeout
// and was stopped. Suggestion: raise --timeout or simplify the schema": the
// harness had ended, its answer's check used up the attempt's time.
std::string schema_check_timeout_text(std::string_view program, std::uint64_t seconds);
// "the schema check of `{program}`'s answer was interrupted: tallyforge
// stopped it before it finished. Suggestion: re-run when the work should
// complete": the harness had ended, a cancellation came during the check.
std::string schema_check_cancelled_text(std::string_view program);
// "`{program}` could not be waited on".
std::string wait_failed_text(std::string_view program);

}  // namespace tallyforge::domain
