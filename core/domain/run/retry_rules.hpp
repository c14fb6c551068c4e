// When a job makes another attempt: the two retry rules of the job runner.
//
// An attempt that the provider refused as overloaded before it did anything
// (no tool event, no billed usage, no answer) is worth repeating after a
// short exponential back-off; one that did any work is not, so a tool call
// never runs twice. An answer that does not conform to the run's JSON Schema
// is worth repeating with a retry prompt that shows the harness its answer
// and the validation errors, unless the harness deferred a tool call (asking
// again cannot help). Each rule has its own budget.
//
// Leaves out sleeping and spawning (core/io/job_runner.hpp). Pure and
// thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/domain/config/setting_enums.hpp"
#include "core/domain/harness/harness_registry.hpp"
#include "core/domain/interpret/structured.hpp"
#include "core/domain/run/attempt_outcome.hpp"

namespace tallyforge::domain {

// An overloaded attempt (ok or nonzero) that did no work at all.
bool is_retryable_overload(const HarnessSpec& spec, OutputFormat format,
                           const ProcessOutcome& outcome);
// The same from the attempt's interpretation (interpret_outcome), which
// reads the output once for this rule and the report.
bool is_retryable_overload(const ProcessOutcome& outcome, const Interpretation& seen);

// The retry prompt of schema retry number `attempt`, or none when no retry
// is due: the attempt did not end ok or nonzero, deferred a tool call,
// conforms, or the budget `max` is spent. `checked` is the attempt's answer
// checked against the schema (extract_structured_answer), made once for
// this rule and the report.
std::optional<std::string> schema_retry_text(OutputFormat format, const CompiledSchema& schema,
                                             const StructuredAnswer& checked, std::uint32_t attempt,
                                             std::uint32_t max, const ProcessOutcome& outcome);

// The back-off before retry `attempt`: 100 ms doubling from the first retry
// (attempt 0 counts as 1), at most 1 s.
std::chrono::milliseconds backoff_delay(std::uint32_t attempt);

}  // namespace tallyforge::domain
