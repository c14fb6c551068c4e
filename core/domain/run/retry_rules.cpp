/*
 * Judges a finished attempt and answers whether the job should try again, with what prompt and
 * after what delay. Both retry rules start from the process status and then look for a reason not
 * to repeat, so an attempt that passes no test leaves the job as it is. The overload rule reads an
 * Interpretation, the schema rule a StructuredAnswer. The back-off is computed from the attempt
 * number alone, and nothing is remembered between calls.
 */
#include "core/domain/run/retry_rules.hpp"

#include <algorithm>

#include "core/domain/interpret/answer_text.hpp"
#include "core/domain/interpret/failure_classification.hpp"
#include "core/domain/interpret/tool_call_parser.hpp"
#include "core/domain/interpret/usage_extraction.hpp"
#include "core/domain/report/attempt_report.hpp"
#include "core/support/text/trim.hpp"

namespace tallyforge::domain {
namespace {

// Any other status, such as a timeout, rules out both kinds of retry, whatever the output holds.
bool ended_by_itself(Status status) { return status == Status::ok || status == Status::nonzero; }

}  // namespace

bool is_retryable_overload(const HarnessSpec& spec, OutputFormat format,
                           const ProcessOutcome& outcome) {
  // Tested before interpret_outcome, so the output of a cut-off attempt is not parsed; the
  // overload below tests again because it can be called directly.
  if (!ended_by_itself(outcome.status)) return false;
  return is_retryable_overload(outcome, interpret_outcome(spec, format, outcome));
}

bool is_retryable_overload(const ProcessOutcome& outcome, const Interpretation& seen) {
  if (!ended_by_itself(outcome.status)) return false;
  const std::optional<ClassifiedFailure>& failure = seen.json_error;
  if (!failure || failure->kind != FailureKind::server_overloaded) return false;
  // Missing usage, events or answer count as no work: each test refuses the retry only when its
  // part is present and shows some.
  if (seen.usage && usage_shows_work(seen.usage->usage)) return false;
  if (seen.events && events_show_work(seen.events->events)) return false;
  return !seen.answer || !answer_shows_work(seen.answer->text, seen.answer->text_source);
}

std::optional<std::string> schema_retry_text(OutputFormat format, const CompiledSchema& schema,
                                             const StructuredAnswer& checked, std::uint32_t attempt,
                                             std::uint32_t max, const ProcessOutcome& outcome) {
  // The budget is inclusive: with `max` 2, attempts 1 and 2 may still get a prompt and attempt 3
  // gets none; with `max` 0, attempt 1 is already refused.
  if (!ended_by_itself(outcome.status) || attempt > max) return std::nullopt;
  if (detect_deferred_tool_use(outcome.stdout_text)) return std::nullopt;
  if (checked.valid()) return std::nullopt;
  const std::optional<AnswerText> found = extract_answer_text(outcome.stdout_text, format);
  const std::string answer = found ? found->text : std::string();
  // When no answer is found, or an empty one, the harness is shown its trimmed raw output instead,
  // so the prompt still has something to correct.
  const std::string shown =
      answer.empty() ? std::string(support::trim_white_space(outcome.stdout_text)) : answer;
  return retry_prompt(schema.schema_text, shown, checked.errors);
}

std::chrono::milliseconds backoff_delay(std::uint32_t attempt) {
  // Attempt 0 is handled apart because subtracting 1 would wrap the unsigned value. The cap of 31
  // keeps the shift inside 64 bits for huge attempt numbers. Attempt 1 gives 100, attempt 4 gives
  // 800, and attempt 5 gives 1600, which the next step cuts to 1000.
  const std::uint32_t doublings = std::min<std::uint32_t>(attempt == 0 ? 0 : attempt - 1, 31);
  const std::uint64_t delay = std::uint64_t{100} << doublings;
  return std::chrono::milliseconds(std::min<std::uint64_t>(delay, 1000));
}

}  // namespace tallyforge::domain
