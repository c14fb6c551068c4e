// The job runner: one job of a run with its retries.
//
// A job is usually one attempt. Two kinds of failed attempt are repeated
// with a fresh launch of the same harness, each within its own budget: an
// attempt the provider refused as overloaded before it did any work, after a
// back-off of 100 ms doubling up to 1 s; and an answer that does not conform
// to the run's JSON Schema, with a retry prompt showing the harness its
// answer and the validation errors. An overloaded attempt whose budget is
// spent is not retried for its answer either. The jobs of a forked batch
// never retry an overload (the fork would resume a session twice).
//
// A retry that cannot be spawned ends the retries without replacing the
// last attempt that ran: the job keeps that attempt's outcome (and count),
// with the spawn failure as its error sentence when it has none.
//
// With a schema, each attempt's answer is checked once, for the retry rule
// and the report alike. The check is part of its attempt and bounded like
// the attempt's wait: past the attempt's deadline it stops and the attempt
// ends as timed out; on a cancellation it stops and the attempt ends as
// cancelled (with the same sentences as a wait that ends so). A hostile
// pattern therefore holds a run no longer than its timeout, nor past an
// interrupt.
//
// Cancellation ends the retries: the run's cancel flag is read before the
// first retry and after each, the signal flag before each retry.
//
// Leaves out the attempt itself (harness_attempt.hpp) and the rules that
// decide a retry (core/domain/run/retry_rules.hpp).
//
// Never fails. Blocks its thread for the whole job, back-off included.
#pragma once

#include <cstdint>

#include "core/domain/harness/launch_plan.hpp"
#include "core/domain/interpret/structured.hpp"
#include "core/domain/run/attempt_outcome.hpp"
#include "core/io/run/harness_attempt.hpp"

namespace tallyforge::io {

struct RetryPolicy {
  // The job's launch request, from which a retry's command is rebuilt.
  const domain::LaunchRequest* request = nullptr;
  // Schema retries happen only with a schema.
  const domain::CompiledSchema* schema = nullptr;
  std::uint32_t max_schema_retries = 2;
  std::uint32_t max_overload_retries = 2;
  bool overload_retries = true;
};

domain::JobOutcome run_job(const ProcessJob& job, const AttemptControls& controls,
                           const RetryPolicy& policy);

// Sleeps the back-off of retry `attempt`, resuming an interrupted sleep.
void backoff_sleep(std::uint32_t attempt);

}  // namespace tallyforge::io
