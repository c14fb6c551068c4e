// One walk over the output lines feeds every rule. Which values a rule sees
// depends on how the output reads as a whole (see output_values.hpp): for a
// stream of JSON lines every rule sees the line values, so each line is
// parsed once and passed to all of them; for one whole JSON document the
// document goes to the whole-output rules and the line walk still serves
// the line rules. Stream timing reads the same line values, each with the
// arrival stamp of its line number: a line counts for timing when it is one
// JSON value with nothing but JSON's own white space around it.

#include "core/domain/interpret/output_interpretation.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/domain/interpret/output_values.hpp"

namespace tallyforge::domain {
namespace {

bool classified_status(Status status) { return status == Status::ok || status == Status::nonzero; }

std::size_t line_count(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

// Room for the events of a long output, reserved before the walk: a vector
// that grows by doubling holds its old and its new storage at once, and at
// the last doubling of a stream of many thousand events that pair is the
// run's peak memory. Storage this large is mapped on demand, so reserving
// generously costs address space but no memory until an event fills it. A
// JSON line rarely carries more than three events, and an event rarely comes
// from fewer than 32 bytes of output; past the guess the vector grows as
// usual, and a guess only ever changes where the events are kept. The
// timer's calls are guessed the same way, at most one starting per line.
std::size_t expected_events(std::string_view text, std::size_t lines) {
  constexpr std::size_t k_events_per_line = 3;
  constexpr std::size_t k_min_event_bytes = 32;
  return std::min(lines * k_events_per_line, text.size() / k_min_event_bytes);
}

struct JsonLineRules {
  explicit JsonLineRules(FailureDialect dialect) : json_error(dialect) {}

  void on_value(const nlohmann::json& value) {
    usage.on_value(value);
    session.on_value(value);
    billed.on_value(value);
    json_error.on_value(value);
    deferred.on_value(value);
  }

  UsageScanner usage;
  SessionIdScanner session;
  BilledUsageScanner billed;
  JsonErrorScanner json_error;
  DeferredToolScanner deferred;
};

}  // namespace

Interpretation interpret_attempt(const AttemptOutput& output) {
  OutputReading reading(output.stdout_text);
  const nlohmann::json* whole = reading.whole();
  bool line_mode = whole == nullptr;
  bool whole_array = whole != nullptr && whole->is_array();

  JsonLineRules rules(output.failure_dialect);
  AnswerScanner answer(output.format);
  ToolCallParser parser;
  const std::size_t lines = line_count(output.stdout_text);
  std::vector<ActionEvent> events;
  events.reserve(expected_events(output.stdout_text, lines));
  StreamTimer timer(output.timing_dialect, output.start_ms);
  timer.expect_calls(lines);
  LineClock clock(output.line_stamps);

  auto take_events = [&](const nlohmann::json& value) {
    collect_action_events(parser, value, events);
  };

  if (!line_mode) {
    rules.on_value(*whole);
    reading.for_each_event_value(take_events);
    if (whole_array) {
      for (const nlohmann::json& element : *whole) answer.on_value(element);
    }
  }
  reading.for_each_line([&](const OutputLine& line) {
    if (line.value == nullptr) return;
    if (line.exact) {
      if (std::optional<UnixMillis> offset = clock.offset_of(line.number)) {
        timer.on_value(*line.value, *offset);
      }
    }
    answer.on_line(*line.value);
    if (!whole_array) answer.on_value(*line.value);
    if (line_mode) {
      rules.on_value(*line.value);
      take_events(*line.value);
    }
  });

  Interpretation result;
  result.events = finish_parsed_events(parser, std::move(events), output.format);
  // The parser's tables are done with; let them go before the timer adds its
  // own, as a long stream's peak memory comes here.
  parser = ToolCallParser();
  std::vector<ActionEvent> no_events;
  std::vector<ActionEvent>& timed = result.events ? result.events->events : no_events;
  result.timing =
      timer.finish(timed, output.status, output.duration_ms, !output.timing_dialect.has_value());
  result.answer = answer.finish(output.stdout_text, whole);
  result.usage = rules.usage.finish();
  result.session_id = rules.session.result();
  result.json_error = rules.json_error.result();

  if (classified_status(output.status)) {
    if (rules.deferred.result()) {
      result.deferred = rules.deferred.result();
      result.failure = ClassifiedFailure{"stdout", std::nullopt, FailureKind::tool_deferred};
    } else if (rules.json_error.result()) {
      result.failure = rules.json_error.result();
    } else if (output.status == Status::nonzero) {
      result.failure = classify_failure(output.failure_dialect, output.stdout_text,
                                        output.stderr_text, !rules.billed.billed());
    }
  }
  return result;
}

}  // namespace tallyforge::domain
