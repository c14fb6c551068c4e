#include "core/io/run/job_runner.hpp"

#include <optional>
#include <thread>

#include "core/domain/report/attempt_report.hpp"
#include "core/domain/run/retry_rules.hpp"
#include "core/io/process/signals.hpp"
#include "core/support/assert.hpp"
#include "core/support/saturating.hpp"

namespace tallyforge::io {
namespace {

// The retry counters of one job; only its own worker touches them.
struct RetryCounts {
  std::uint32_t overload = 0;
  std::uint32_t schema = 0;
};

ProcessJob retry_job(const ProcessJob& job, const RetryPolicy& policy,
                     std::optional<std::string_view> retry_text) {
  std::optional<std::string_view> schema_text;
  if (policy.schema != nullptr) schema_text = policy.schema->schema_text;
  domain::LaunchPlan plan = domain::build_launch_plan(*policy.request, schema_text, retry_text);
  ProcessJob next = job;
  next.argv = std::move(plan.argv);
  next.stdin_bytes = std::move(plan.stdin_text);
  return next;
}

// Reads the attempt's output once: the retry rules and the report share it.
void read_output(domain::JobOutcome& done, const RetryPolicy& policy) {
  done.seen =
      domain::interpret_outcome(*policy.request->spec, policy.request->output_format, done.outcome);
}

// Checks the answer of an attempt that ended by itself against the run's
// schema, within what is left of the attempt's time: a check cut short by
// the deadline or a cancellation ends the attempt with the same status the
// wait would have given, its sentence naming the check.
void check_answer(domain::JobOutcome& done, const ProcessJob& job, Instant started,
                  const AttemptControls& controls, const RetryPolicy& policy) {
  done.checked.reset();
  const domain::Status status = done.outcome.status;
  if (policy.schema == nullptr ||
      (status != domain::Status::ok && status != domain::Status::nonzero))
    return;
  std::optional<Instant> deadline;
  if (job.timeout.count() > 0) deadline = support::saturating_add(started, job.timeout);
  auto should_stop = [&] {
    return cancel_requested(*controls.cancel) ||
           (deadline && std::chrono::steady_clock::now() >= *deadline);
  };
  const domain::Interpretation& seen = *done.seen;
  done.checked = domain::extract_structured_answer(
      *policy.schema, policy.request->spec->supports_native_schema,
      seen.answer ? std::string_view(seen.answer->text) : std::string_view(),
      done.outcome.stdout_text, should_stop);
  if (done.checked) return;
  set_check_cut_status(done.outcome, cancel_requested(*controls.cancel), job);
  done.outcome.duration_ms = elapsed_ms(started);
  done.outcome.finished_at = support::format_utc_millis(wall_clock_ms());
  read_output(done, policy);
}

// The next attempt's job, or none when the job is done.
std::optional<ProcessJob> next_attempt(const ProcessJob& job, const RetryPolicy& policy,
                                       const domain::JobOutcome& done, RetryCounts& counts) {
  const domain::LaunchRequest& request = *policy.request;
  const domain::ProcessOutcome& outcome = done.outcome;
  if (policy.overload_retries) {
    const bool overloaded = domain::is_retryable_overload(outcome, *done.seen);
    if (overloaded && counts.overload + 1 <= policy.max_overload_retries) {
      ++counts.overload;
      backoff_sleep(counts.overload);
      return retry_job(job, policy, std::nullopt);
    }
    if (overloaded) return std::nullopt;
  }
  if (policy.schema == nullptr || !done.checked) return std::nullopt;
  // The forks of a batch count their schema retries by their attempts.
  const std::uint32_t attempt = policy.overload_retries ? counts.schema + 1 : done.attempts;
  const std::optional<std::string> text =
      domain::schema_retry_text(request.output_format, *policy.schema, *done.checked, attempt,
                                policy.max_schema_retries, outcome);
  if (!text) return std::nullopt;
  ++counts.schema;
  return retry_job(job, policy, *text);
}

}  // namespace

void backoff_sleep(std::uint32_t attempt) {
  // sleep_for resumes after a signal until the whole delay has passed.
  std::this_thread::sleep_for(domain::backoff_delay(attempt));
}

domain::JobOutcome run_job(const ProcessJob& job, const AttemptControls& controls,
                           const RetryPolicy& policy) {
  TALLYFORGE_ASSERT(policy.request != nullptr, "every job has its launch request");
  Instant started = std::chrono::steady_clock::now();
  domain::JobOutcome done{run_process(job, controls), 1, std::nullopt, std::nullopt};
  read_output(done, policy);
  check_answer(done, job, started, controls, policy);
  if (controls.cancel->load()) return done;
  RetryCounts counts;
  while (!signal_cancelled()) {
    std::optional<ProcessJob> next = next_attempt(job, policy, done, counts);
    if (!next) break;
    started = std::chrono::steady_clock::now();
    domain::ProcessOutcome retried = run_process(*next, controls);
    if (retried.status == domain::Status::spawn_error) {
      // The harness did run before: its last attempt stays the job's
      // outcome, with the reason the retries ended.
      if (!done.outcome.error) done.outcome.error = std::move(retried.error);
      break;
    }
    done.outcome = std::move(retried);
    read_output(done, policy);
    check_answer(done, *next, started, controls, policy);
    ++done.attempts;
    if (controls.cancel->load()) break;
  }
  return done;
}

}  // namespace tallyforge::io
