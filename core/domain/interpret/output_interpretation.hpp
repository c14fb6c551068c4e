// Interpreting one finished attempt: everything the run report says about
// what a harness printed, from one reading of its output.
//
// interpret_attempt parses the standard output once and hands every value
// to the rules that want it: tool-call events (tool_call_parser), their
// timing (stream_timing), the answer text (answer_text), usage and session
// id (usage_extraction), and the failure kind (failure_classification), the
// last in the attempt report's order: a deferred tool call first, then the
// harness's JSON error events, then (only for status nonzero) the text
// rules; an attempt that did not end "ok" or "nonzero" is not classified.
// Each rule's own entry point gives the same answer as this combined one;
// this one only avoids parsing the same bytes once per rule.
//
// Leaves out structured answers and the report entry itself (the run engine
// assembles those). Nothing fails. Pure; safe on any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/domain/config/setting_enums.hpp"
#include "core/domain/interpret/answer_text.hpp"
#include "core/domain/interpret/failure_classification.hpp"
#include "core/domain/interpret/stream_timing.hpp"
#include "core/domain/interpret/tool_call_parser.hpp"
#include "core/domain/interpret/usage_extraction.hpp"
#include "core/domain/report/result_values.hpp"

namespace tallyforge::domain {

// What an attempt left behind, borrowed.
struct AttemptOutput {
  std::string_view stdout_text;
  std::string_view stderr_text;
  std::span<const LineStamp> line_stamps;  // none: no line is timed
  UnixMillis start_ms = 0;                 // the attempt's start, wall clock
  Status status = Status::ok;
  std::optional<UnixMillis> duration_ms;
  OutputFormat format = OutputFormat::text;
  // The harness's timing dialect for this output format; none times the
  // calls in observed mode.
  std::optional<TimingDialect> timing_dialect;
  FailureDialect failure_dialect = FailureDialect::other;
};

struct Interpretation {
  std::optional<ParsedEvents> events;  // timed
  StreamTiming timing;
  std::optional<AnswerText> answer;
  std::optional<UsageFound> usage;
  std::optional<std::string> session_id;
  // A deferred tool call, when that is what classified the failure.
  std::optional<DeferredToolUse> deferred;
  std::optional<ClassifiedFailure> failure;
  // The harness's JSON error events alone (classify_json_error), whatever
  // the status and whatever else classified the failure.
  std::optional<ClassifiedFailure> json_error;

  bool operator==(const Interpretation&) const = default;
};

Interpretation interpret_attempt(const AttemptOutput& output);

}  // namespace tallyforge::domain
