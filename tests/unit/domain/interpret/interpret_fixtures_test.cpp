// Walks tests/fixtures/dialects/: one recorded attempt per harness dialect
// (timed stdout lines, stderr, how the process ended) and the facts the
// interpretation must find in it. Each case directory holds:
//   stdout.timed  one stdout line per line: arrival offset in ms, a tab, the
//                 line's bytes (each line ends with "\n")
//   stderr.txt    the standard error text (may be missing)
//   case.json     {"harness", "format", "timing_dialect", "status",
//                  "duration_ms", "start_ms", "expect": {...},
//                  "event_lines": [...] (optional)}
// The expected facts are compared as JSON, events in their report form;
// "event_lines", where a case has it, lists what the text stream prints for
// the events, one entry per event that gets a line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/domain/interpret/output_interpretation.hpp"
#include "core/domain/report/event_line.hpp"
#include "core/support/text/number_text.hpp"
#include "core/support/text/utf8.hpp"

namespace tallyforge::domain {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The source directory comes in as a compile-time macro, so the tests find their fixtures from any
// working directory.
fs::path fixtures_dir() { return fs::path(TALLYFORGE_SOURCE_DIR) / "tests/fixtures/dialects"; }

// Binary mode keeps line endings and other bytes as recorded. A file that can't be opened gives an
// empty string and no error, so a missing case.json only shows when json::parse throws on the
// empty text.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The raw stdout and the arrival stamps of its lines, one stamp per line.
struct TimedStdout {
  std::string bytes;
  LineTimes times;
};

// Splits the recording into plain output and arrival times. A first row of "12", a tab and "abc"
// with its newline adds the stamp {0, 12} and appends "abc\n" to the bytes. Line numbers count
// from 0, and an empty text gives no stamps.
TimedStdout read_timed_lines(const std::string& text, support::UnixMillis start_ms) {
  TimedStdout timed{{}, {start_ms, {}}};
  std::string_view rest = text;
  for (std::size_t number = 0; !rest.empty(); ++number) {
    std::size_t newline = rest.find('\n');
    // The newline stays part of the row, so the rebuilt stdout has the same line breaks as the
    // original; a last row without one is taken whole.
    std::string_view row =
        rest.substr(0, newline == std::string_view::npos ? rest.size() : newline + 1);
    rest.remove_prefix(row.size());
    std::size_t tab = row.find('\t');
    // Only the first tab separates, so tabs inside the recorded line survive. The row must begin
    // with a number, otherwise std::stoull throws.
    timed.times.stamps.push_back({number, std::stoull(std::string(row.substr(0, tab)))});
    timed.bytes += row.substr(tab + 1);
  }
  return timed;
}

json optional_text(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

json optional_millis(const std::optional<support::UnixMillis>& value) {
  // Narrowed because a JSON integer holds at most 64 bits, so the times in the fixtures have to
  // fit in that range.
  return value ? json(static_cast<std::uint64_t>(*value)) : json(nullptr);
}

// A count that was not reported becomes null and not 0, so a case can tell "unknown" from "none
// used".
json usage_value(const Usage& usage) {
  auto count = [](const std::optional<std::uint64_t>& value) {
    return value ? json(*value) : json(nullptr);
  };
  return {{"input_tokens", count(usage.input_tokens)},
          {"output_tokens", count(usage.output_tokens)},
          {"cache_read_tokens", count(usage.cache_read_tokens)},
          {"cache_write_tokens", count(usage.cache_write_tokens)},
          {"cost_usd", usage.cost_usd ? json(*usage.cost_usd) : json(nullptr)}};
}

// The facts of an interpretation in the shape case.json expects.
json facts_of(const Interpretation& found) {
  // Both branches of every if below write the same keys, so the result always has twelve members.
  // The size check in InterpretationFindsTheRecordedFacts relies on this; a new fact must be added
  // to both branches and to each case.json.
  json facts = json::object();
  if (found.events) {
    json events = json::array();
    for (const ActionEvent& event : found.events->events)
      events.push_back(action_event_value(event));
    facts["events"] = events;
    facts["events_source"] = found.events->events_source;
  } else {
    facts["events"] = nullptr;
    facts["events_source"] = nullptr;
  }
  facts["timing"] = {
      {"model_ms", optional_millis(found.timing.model_ms)},
      {"tool_ms", optional_millis(found.timing.tool_ms)},
      {"time_to_first_token_ms", optional_millis(found.timing.time_to_first_token_ms)},
      {"observed_tool_ms", optional_millis(found.timing.observed_tool_ms)},
      {"complete", found.timing.complete}};
  facts["text"] = found.answer ? json(found.answer->text) : json(nullptr);
  facts["text_source"] = found.answer ? json(found.answer->text_source) : json(nullptr);
  // Without usage an empty Usage is rendered, which gives an object of five nulls instead of a
  // single null; usage_source is what shows that nothing was found.
  facts["usage"] = usage_value(found.usage ? found.usage->usage : Usage{});
  facts["usage_source"] = found.usage ? json(found.usage->usage_source) : json(nullptr);
  facts["session_id"] = optional_text(found.session_id);
  if (found.failure) {
    facts["failure_kind"] = support::enum_name(found.failure->kind);
    facts["failure_kind_source"] = found.failure->source;
    facts["failure_detail"] = optional_text(found.failure->detail);
  } else {
    facts["failure_kind"] = nullptr;
    facts["failure_kind_source"] = nullptr;
    facts["failure_detail"] = nullptr;
  }
  // Null covers two situations, no deferral and a deferral without a tool name; failure_kind tells
  // them apart.
  facts["deferred_tool"] = found.deferred ? optional_text(found.deferred->name) : json(nullptr);
  return facts;
}

struct RecordedAttempt {
  nlohmann::json spec;
  // Kept beside output because stream_timing takes the stamps and the start together, while output
  // holds them as separate members.
  LineTimes times;
  std::string stdout_text;
  std::string stderr_text;
  AttemptOutput output;
};

RecordedAttempt load_attempt(const std::string& name) {
  fs::path dir = fixtures_dir() / name;
  RecordedAttempt attempt;
  attempt.spec = json::parse(read_file(dir / "case.json"));
  auto start_ms = attempt.spec["start_ms"].get<std::uint64_t>();
  TimedStdout timed = read_timed_lines(read_file(dir / "stdout.timed"), start_ms);
  attempt.times = std::move(timed.times);
  // The process layer hands interpretation its output decoded lossily.
  attempt.stdout_text = support::decode_lossy(timed.bytes);
  // Stderr is optional in a case directory, and a missing file means the process wrote none.
  attempt.stderr_text = fs::exists(dir / "stderr.txt") ? read_file(dir / "stderr.txt") : "";

  // The reference is const, so [] cannot add a missing key: each key read through it must be in
  // case.json, with null for timing_dialect where there is none.
  const json& spec = attempt.spec;
  AttemptOutput& output = attempt.output;
  output.stdout_text = attempt.stdout_text;
  output.stderr_text = attempt.stderr_text;
  output.line_stamps = attempt.times.stamps;
  output.start_ms = attempt.times.start_ms;
  // The name lookup is dereferenced unchecked, so status and format in case.json must be valid
  // enum names.
  output.status = *support::enum_from_name<Status>(spec["status"].get<std::string>());
  output.duration_ms = spec["duration_ms"].get<std::uint64_t>();
  output.format = *support::enum_from_name<OutputFormat>(spec["format"].get<std::string>());
  if (spec["timing_dialect"].is_string()) {
    output.timing_dialect =
        support::enum_from_name<TimingDialect>(spec["timing_dialect"].get<std::string>());
  }
  output.failure_dialect = failure_dialect_for(spec["harness"].get<std::string>());
  return attempt;
}

// The parameter is the name of a case directory, so each TEST_P below runs once for every recorded
// attempt.
class DialectFixture : public testing::TestWithParam<std::string> {};

TEST_P(DialectFixture, InterpretationFindsTheRecordedFacts) {
  RecordedAttempt attempt = load_attempt(GetParam());
  json expected = attempt.spec["expect"];
  json actual = facts_of(interpret_attempt(attempt.output));
  // Going fact by fact, with the key in the trace, reports each wrong fact by itself instead of
  // one large mismatch.
  for (auto& [key, value] : expected.items()) {
    SCOPED_TRACE(key);
    EXPECT_EQ(actual[key], value) << "actual: " << actual[key].dump(2);
  }
  // The loop sees only the keys that case.json lists. This catches a case that leaves a fact out,
  // which would otherwise go unchecked.
  EXPECT_EQ(actual.size(), expected.size()) << "case.json should name every fact";
}

TEST_P(DialectFixture, TextStreamShowsTheRecordedEventLines) {
  RecordedAttempt attempt = load_attempt(GetParam());
  // The list is optional, so a case without it passes here with nothing compared.
  if (!attempt.spec.contains("event_lines")) return;
  Interpretation found = interpret_attempt(attempt.output);
  ASSERT_TRUE(found.events.has_value());
  json lines = json::array();
  for (const ActionEvent& event : found.events->events) {
    // Some events have no printed line and are skipped, so the list can be shorter than the
    // events.
    if (std::optional<std::string> line = render_event_line(event)) lines.push_back(*line);
  }
  EXPECT_EQ(lines, attempt.spec["event_lines"]) << "actual: " << lines.dump(2);
}

// The combined walk shares one parse between the rules; each rule's own
// entry point must still give the same answer on its own.
TEST_P(DialectFixture, EachRuleAloneAgreesWithTheCombinedReading) {
  RecordedAttempt attempt = load_attempt(GetParam());
  const AttemptOutput& output = attempt.output;
  Interpretation combined = interpret_attempt(output);

  std::optional<ParsedEvents> events = parse_output(output.stdout_text, output.format);
  // Timing is computed even when no events were parsed. A named empty vector gives the conditional
  // below two lvalues of one type, so the events are passed without a copy.
  std::vector<ActionEvent> no_events;
  StreamTiming timing = stream_timing(events ? events->events : no_events, output.stdout_text,
                                      attempt.times, output.status, output.duration_ms,
                                      output.timing_dialect, !output.timing_dialect.has_value());
  EXPECT_EQ(events, combined.events);
  EXPECT_EQ(timing, combined.timing);
  EXPECT_EQ(extract_answer_text(output.stdout_text, output.format), combined.answer);
  EXPECT_EQ(extract_usage(output.stdout_text), combined.usage);
  EXPECT_EQ(extract_session_id(output.stdout_text), combined.session_id);
  // The JSON error is compared separately from the final failure, because a deferred tool can take
  // precedence over it there.
  EXPECT_EQ(classify_json_error(output.failure_dialect, output.stdout_text), combined.json_error);

  // Rebuilds the order of precedence by hand: a deferred tool first, then a JSON error event, and
  // the plain text rules only for a nonzero exit. The last condition keeps a successful run that
  // merely mentions "rate limit" in its output from being reported as a failure.
  std::optional<ClassifiedFailure> failure;
  if (std::optional<DeferredToolUse> deferred = detect_deferred_tool_use(output.stdout_text)) {
    failure = ClassifiedFailure{"stdout", std::nullopt, FailureKind::tool_deferred};
  } else if (auto json_error = classify_json_error(output.failure_dialect, output.stdout_text)) {
    failure = json_error;
  } else if (output.status == Status::nonzero) {
    failure = classify_failure(output.failure_dialect, output.stdout_text, output.stderr_text);
  }
  EXPECT_EQ(failure, combined.failure);
}

// Runs while the tests are being registered, before any test body. Directory iteration has no
// defined order, so sorting keeps the order of the tests the same on every machine.
std::vector<std::string> fixture_names() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(fixtures_dir())) {
    if (entry.is_directory()) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A new case directory brings its own three tests without a change to this code.
INSTANTIATE_TEST_SUITE_P(Dialects, DialectFixture, testing::ValuesIn(fixture_names()),
                         [](const testing::TestParamInfo<std::string>& param) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so a directory "a-b" becomes "a_b". Two directories that
                           // differ only in - and _ would get the same name, which GoogleTest
                           // rejects.
                           std::string name = param.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace tallyforge::domain
