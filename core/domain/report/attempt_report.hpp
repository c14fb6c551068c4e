// Attempt reports: one HarnessResult of the run report per candidate, built
// from a finished attempt or made without one.
//
// build_attempt_report reads an attempt's output once (output
// interpretation) and decides which facts the result carries: answer text,
// structured answer against the run's schema, usage and cost, session id,
// events, telemetry, the classified failure with its one user-facing error
// sentence, and whether a failed attempt did any work. planned_result,
// not_installed_result and missing_credentials_result stand for candidates
// that never ran. has_no_work is the one test behind the fallback chain's
// fall-through, the overload retries and the result's `work` field.
//
// Never fails; pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/harness/harness_registry.hpp"
#include "core/domain/harness/identity.hpp"
#include "core/domain/interpret/structured.hpp"
#include "core/domain/report/run_report.hpp"
#include "core/domain/run/attempt_outcome.hpp"

namespace tallyforge::domain {

// What the caller knows of the candidate besides its outcome.
struct AttemptFacts {
  const HarnessSpec* spec = nullptr;
  std::string bin;
  std::vector<std::string> command;
  OutputFormat output_format = OutputFormat::text;
  std::optional<std::string> prompt;
  std::optional<std::string> model;
};

// What the report reads in an attempt's output: the output interpretation
// for the harness and format, none for an attempt that did not run.
Interpretation interpret_outcome(const HarnessSpec& spec, OutputFormat format,
                                 const ProcessOutcome& outcome);

// `seen`, when given, is interpret_outcome of the same attempt, spared a
// second reading; `checked`, when given, is its answer already checked
// against `schema`, spared a second validation. The outcome's texts move
// into the result.
HarnessResult build_attempt_report(AttemptFacts facts, ProcessOutcome outcome,
                                   const CompiledSchema* schema, std::uint32_t attempts,
                                   std::optional<Interpretation> seen = std::nullopt,
                                   std::optional<StructuredAnswer> checked = std::nullopt);

// The same for an attempt whose standard output is protocol traffic (a
// JSON-RPC dialogue, a control server's event stream): no answer text is
// read from it, since frames are never the harness's answer. What the
// protocol delivered as the answer is the caller's to add.
HarnessResult build_protocol_attempt_report(AttemptFacts facts, ProcessOutcome outcome,
                                            const CompiledSchema* schema, std::uint32_t attempts);

// The result of a candidate under `--print-command`.
HarnessResult planned_result(AttemptFacts facts, bool available);
// The result of a candidate whose executable was not found.
HarnessResult not_installed_result(AttemptFacts facts);
// The result of an identity whose credential directory does not exist.
HarnessResult missing_credentials_result(AttemptFacts facts, const MissingCredential& credential);

// Puts the selector text into harness_id and its variant part into variant.
void stamp_selector(HarnessResult& result, std::string_view selector);

// Whether token counts or cost show that the provider billed work.
bool usage_shows_work(const Usage& usage);
// Whether the events hold a tool call or a tool result.
bool events_show_work(const std::vector<ActionEvent>& events);
// Whether an overloaded attempt's answer shows that the model began to
// answer: a non-empty text, except one read from the harness's result
// record, which then holds its report of the refusal ("API Error: 529
// Overloaded…") rather than the model's words.
bool answer_shows_work(std::string_view text, std::string_view text_source);
// True unless the result shows a tool event, billed usage, or (for
// server_overloaded only) an answer that shows work.
bool has_no_work(const HarnessResult& result);

}  // namespace tallyforge::domain
