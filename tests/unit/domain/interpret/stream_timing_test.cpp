/*
 * Checks how arrival times of stdout lines become model, tool and first-token figures for an
 * attempt, and how tool calls get their start, finish, duration and status. Most tests write JSON
 * lines with millisecond offsets into a Turn, and time_turn parses that text into events and hands
 * events, text and stamps to stream_timing. That call edits the events in place and returns the
 * attempt's figures, so both are checked afterwards. Text and stamps have to describe the same
 * lines, because a stamp refers to its line by number. Tests that need hand-made events or stamps
 * call stream_timing directly.
 */
#include "core/domain/interpret/stream_timing.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/domain/interpret/tool_call_parser.hpp"
#include "core/domain/interpret/tool_call_shapes.hpp"

namespace tallyforge::domain {
namespace {

using nlohmann::json;

// Stamps are offsets from this instant, so an expected absolute time goes through at() and an
// expected duration is a plain difference of offsets.
constexpr support::UnixMillis k_start_ms = 1785326400000;  // 2026-07-29T12:00:00.000Z

// Gives the text form that started_at and finished_at are compared with: at(1000) is
// "2026-07-29T12:00:01.000Z".
std::string at(support::UnixMillis offset) {
  return support::format_utc_millis(k_start_ms + offset);
}

// One stdout line with its arrival offset.
struct ArrivedLine {
  // Milliseconds after k_start_ms, not an absolute time.
  support::UnixMillis offset = 0;
  // Holds the line's own newline, so joining the bytes of several lines gives valid stdout text.
  std::string bytes;
};

// dump() without an indent writes no line breaks and escapes those inside strings, so each value
// takes exactly one line. The numbering in Turn::times() depends on that.
ArrivedLine line(support::UnixMillis offset, const json& value) {
  return ArrivedLine{offset, value.dump() + "\n"};
}

// Text and stamps both come from the one vector, so the stamp with number i belongs to the i-th
// line of the text. Lines must be added in order of arrival.
struct Turn {
  std::vector<ArrivedLine> lines;
  std::string stdout_text() const {
    std::string text;
    for (const ArrivedLine& arrived : lines) text += arrived.bytes;
    return text;
  }
  // One stamp per line, as lines that arrive in different milliseconds get.
  LineTimes times() const {
    LineTimes times{k_start_ms, {}};
    // A stamp is the zero-based number of a line and its offset; the third line of codex_turn
    // gives {2, 1000}.
    for (std::size_t i = 0; i < lines.size(); ++i) times.stamps.push_back({i, lines[i].offset});
    return times;
  }
};

// Start and end carry the same id, which is what lets them be paired as one call. With nullopt the
// exit_code key is left out, not written as null.
json codex_command(std::string_view event, std::optional<int> exit_code) {
  json item = {{"id", "item_1"}, {"type", "command_execution"}, {"command", "ls"}};
  if (exit_code) item["exit_code"] = *exit_code;
  return {{"type", event}, {"item", item}};
}

json agent_message(std::string_view text) {
  return {{"type", "item.completed"},
          {"item", {{"id", "m"}, {"type", "agent_message"}, {"text", text}}}};
}

// Offsets of the full turn: start 100, message 900, command 1000 to 3000, message 3500, end 3600.
// Each flag drops one of the last two lines and leaves the other offsets as they are, so expected
// figures can be compared between tests.
Turn codex_turn(bool final_message, bool turn_end) {
  Turn turn;
  turn.lines.push_back(line(100, {{"type", "turn.started"}}));
  turn.lines.push_back(line(900, agent_message("Looking.")));
  turn.lines.push_back(line(1000, codex_command("item.started", std::nullopt)));
  turn.lines.push_back(line(3000, codex_command("item.completed", 0)));
  if (final_message) turn.lines.push_back(line(3500, agent_message("Done.")));
  if (turn_end) turn.lines.push_back(line(3600, {{"type", "turn.completed"}}));
  return turn;
}

// Sets just the two fields that matter for matching a call, for tests that skip the parser.
ActionEvent event_with_id(std::string kind, std::string id) {
  ActionEvent event;
  event.kind = std::move(kind);
  event.tool_call_id = std::move(id);
  return event;
}

struct Timed {
  std::vector<ActionEvent> events;
  StreamTiming timing;
};

// Text that gives no events leaves the list empty, and stream_timing still runs. The last argument
// is true exactly when no dialect is given, so passing nullopt selects timing by observed arrival,
// and passing a dialect turns that off.
Timed time_turn(const Turn& turn, Status status, std::optional<support::UnixMillis> duration,
                std::optional<TimingDialect> dialect) {
  std::optional<ParsedEvents> parsed = parse_output(turn.stdout_text(), OutputFormat::json);
  Timed result;
  if (parsed) result.events = parsed->events;
  result.timing = stream_timing(result.events, turn.stdout_text(), turn.times(), status, duration,
                                dialect, !dialect);
  return result;
}

// The reference points into timed.events, so the Timed must outlive it; callers keep it in a named
// variable. With several calls the last one would be returned, so this suits turns that hold a
// single call.
const ActionEvent& only_call(const Timed& timed) {
  const ActionEvent* call = nullptr;
  for (const ActionEvent& event : timed.events) {
    if (event.kind == k_kind_tool_call) call = &event;
  }
  EXPECT_NE(call, nullptr);
  return *call;
}

// The first model segment runs until the command starts at 1000, not until the message at 900. The
// second ends with its message at 3500, not with the turn at 3600. That gives 900 + 500 = 1400.
// The first token is counted from the turn start: 900 - 100 = 800.
TEST(StreamTiming, CodexTurnSplitsModelAndToolTime) {
  Timed timed = time_turn(codex_turn(true, true), Status::ok, 3700, TimingDialect::codex);
  EXPECT_EQ(timed.timing.model_ms, 1400);  // 100..1000 and 3000..3500
  EXPECT_EQ(timed.timing.tool_ms, 2000);
  EXPECT_EQ(timed.timing.time_to_first_token_ms, 800);
  EXPECT_EQ(timed.timing.observed_tool_ms, 2000);
  EXPECT_TRUE(timed.timing.complete);
  const ActionEvent& call = only_call(timed);
  EXPECT_EQ(call.duration_ms, 2000);
  EXPECT_EQ(call.started_at, at(1000));
  EXPECT_EQ(call.finished_at, at(3000));
  EXPECT_EQ(call.status, ToolCallStatus::completed);
  // The source is set in observed mode; with a dialect it stays empty.
  EXPECT_EQ(call.timing_source, std::nullopt);
}

// Between the command's end at 3000 and the turn's end at 3600 no message arrives, so that stretch
// is not model time. What remains is 100 to 1000, or 900, and the turn still counts as complete.
TEST(StreamTiming, SegmentWithoutTextAddsNothing) {
  Timed timed = time_turn(codex_turn(false, true), Status::ok, 3700, TimingDialect::codex);
  EXPECT_EQ(timed.timing.model_ms, 900);
  EXPECT_TRUE(timed.timing.complete);
}

// A call with no end line gets neither a finish time nor a duration, yet its running time still
// counts in tool_ms. Its status follows from how the attempt ended.
TEST(StreamTiming, CallStillRunningWhenTheAttemptEnds) {
  Turn turn;
  turn.lines.push_back(line(100, {{"type", "turn.started"}}));
  turn.lines.push_back(line(1000, codex_command("item.started", std::nullopt)));

  Timed timed_out = time_turn(turn, Status::timeout, 5000, TimingDialect::codex);
  const ActionEvent& call = only_call(timed_out);
  EXPECT_EQ(call.status, ToolCallStatus::timeout);
  EXPECT_EQ(call.finished_at, std::nullopt);
  EXPECT_EQ(call.duration_ms, std::nullopt);
  EXPECT_EQ(timed_out.timing.tool_ms, 4000);  // 1000 to the attempt's end at 5000
  EXPECT_TRUE(timed_out.timing.complete);

  // The same lines with an ok attempt: the open call becomes interrupted, not timeout, and the
  // figures count as incomplete.
  Timed ended_ok = time_turn(turn, Status::ok, 5000, TimingDialect::codex);
  EXPECT_EQ(only_call(ended_ok).status, ToolCallStatus::interrupted);
  EXPECT_FALSE(ended_ok.timing.complete);
}

// The message at 3500 is present, but without turn.completed its 500 ms are left out, so 1400
// shrinks to 900 even though the attempt itself is ok.
TEST(StreamTiming, TurnWithoutItsEndMarkerIsIncomplete) {
  Timed timed = time_turn(codex_turn(true, false), Status::ok, 3700, TimingDialect::codex);
  EXPECT_EQ(timed.timing.model_ms, 900);  // the last segment never closed
  EXPECT_FALSE(timed.timing.complete);
}

// The part's start and end are absolute epoch milliseconds, so they are not shifted by k_start_ms
// and come out in 1970. For the observed figure only their length counts: 1600 - 1000 = 600, laid
// so that it ends at the line's arrival at 5000.
TEST(StreamTiming, OpencodePartCarriesTheHarnessOwnTimes) {
  Turn turn;
  json part = {{"type", "tool"},
               {"callID", "call_1"},
               {"tool", "bash"},
               {"state", {{"status", "completed"}, {"time", {{"start", 1000}, {"end", 1600}}}}}};
  turn.lines.push_back(line(5000, {{"type", "tool_use"}, {"part", part}}));
  Timed timed = time_turn(turn, Status::ok, 6000, TimingDialect::opencode);
  const ActionEvent& call = only_call(timed);
  EXPECT_EQ(call.started_at, "1970-01-01T00:00:01.000Z");
  EXPECT_EQ(call.finished_at, "1970-01-01T00:00:01.600Z");
  EXPECT_EQ(call.duration_ms, 600);
  EXPECT_EQ(timed.timing.observed_tool_ms, 600);  // the interval 4400..5000
}

// With no dialect, the arrival of the tool_use and tool_result blocks sets the call's times, here
// 2500 - 2000 = 500, and is_error makes it failed.
TEST(StreamTiming, ObservedModeTimesContentBlocksByArrival) {
  Turn turn;
  turn.lines.push_back(
      line(2000,
           {{"type", "assistant"},
            {"message", {{"content", {{{"type", "tool_use"}, {"id", "t1"}, {"name", "Read"}}}}}}}));
  turn.lines.push_back(line(
      2500,
      {{"type", "user"},
       {"message",
        {{"content", {{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"is_error", true}}}}}}}));
  Timed timed = time_turn(turn, Status::ok, 3000, std::nullopt);
  const ActionEvent& call = only_call(timed);
  EXPECT_EQ(call.started_at, at(2000));
  EXPECT_EQ(call.finished_at, at(2500));
  EXPECT_EQ(call.duration_ms, 500);
  EXPECT_EQ(call.status, ToolCallStatus::failed);
  EXPECT_EQ(call.timing_source, TimingSource::stdout_observed);
  EXPECT_EQ(timed.timing.observed_tool_ms, 500);
  // These three figures depend on a dialect, so they must stay unset here and not read as zero.
  EXPECT_EQ(timed.timing.model_ms, std::nullopt);
  EXPECT_EQ(timed.timing.tool_ms, std::nullopt);
  EXPECT_EQ(timed.timing.time_to_first_token_ms, std::nullopt);
}

// Overlapping time counts once: 1000 to 3000 with 2000 to 4000 is 3000, not 4000. A gap of one
// millisecond stays out of the sum, so 1000 + 499 = 1499.
TEST(StreamTiming, UnionOfIntervalsJoinsOverlapsAndTouchingEnds) {
  struct Case {
    std::vector<std::pair<support::UnixMillis, support::UnixMillis>> intervals;
    support::UnixMillis total;
  };
  for (const Case& c : std::vector<Case>{{{{1000, 3000}, {2000, 4000}}, 3000},
                                         {{{1000, 2000}, {2000, 2500}}, 1500},
                                         {{{1000, 2000}, {2001, 2500}}, 1499},
                                         {{}, 0}}) {
    EXPECT_EQ(union_length(c.intervals), c.total);
  }
}

// The stream shows a call t1. The first event has the right kind but another id, the second has
// the id but is a message, so neither may change, not even the status set beforehand.
TEST(StreamTiming, EventsWithoutAnObservedCallAreLeftAlone) {
  ActionEvent unmatched = event_with_id("tool_call", "elsewhere");
  unmatched.status = ToolCallStatus::failed;
  ActionEvent message = event_with_id("message", "t1");
  std::vector<ActionEvent> events = {unmatched, message};
  Turn turn;
  turn.lines.push_back(line(10, {{"content", {{{"type", "tool_use"}, {"id", "t1"}}}}}));
  stream_timing(events, turn.stdout_text(), turn.times(), Status::ok, 100, std::nullopt, true);
  EXPECT_EQ(events[0], unmatched);
  EXPECT_EQ(events[1], message);
}

TEST(StreamTiming, ManyOpenCallsEachKeepTheirOwnTimes) {
  // Hundreds of calls open at once (short ids and ids too long to keep
  // inline, some alike in all but the end), closed in reverse order: every
  // result must find its own start however the timer indexes the ids.
  constexpr int k_calls = 300;
  // Even numbers give short ids such as "t0", odd ones long ids such as "toolu_0123456789abcdef_1"
  // with a shared prefix.
  auto id_of = [](int i) {
    return i % 2 == 0 ? "t" + std::to_string(i) : "toolu_0123456789abcdef_" + std::to_string(i);
  };
  Turn turn;
  for (int i = 0; i < k_calls; ++i) {
    json use = {
        {"type", "tool_use"}, {"id", id_of(i)}, {"name", "Bash"}, {"input", json::object()}};
    turn.lines.push_back(line(static_cast<support::UnixMillis>(10 + i),
                              {{"type", "assistant"}, {"message", {{"content", {use}}}}}));
  }
  for (int i = k_calls - 1; i >= 0; --i) {
    json result = {{"type", "tool_result"}, {"tool_use_id", id_of(i)}, {"content", "ok"}};
    // Call 299 closes first at 1000 and call 0 last at 1299. Call i therefore lasts 1289 - 2i ms,
    // from 1289 down to 691, so no two durations are equal and a mixed-up start would show.
    turn.lines.push_back(line(static_cast<support::UnixMillis>(1000 + (k_calls - 1 - i)),
                              {{"type", "user"}, {"message", {{"content", {result}}}}}));
  }
  Timed timed = time_turn(turn, Status::ok, 5000, std::nullopt);
  std::map<std::string, const ActionEvent*> calls;
  for (const ActionEvent& event : timed.events) {
    // Results yield events of their own with the same ids, so the kind has to be checked. The
    // pointers stay good because timed.events is not changed afterwards.
    if (event.kind == k_kind_tool_call) calls[event.tool_call_id.str()] = &event;
  }
  // A lost call stops the test here, before at() below would throw for its id.
  ASSERT_EQ(calls.size(), static_cast<std::size_t>(k_calls));
  for (int i = 0; i < k_calls; ++i) {
    SCOPED_TRACE(id_of(i));
    const ActionEvent& call = *calls.at(id_of(i));
    const auto started = static_cast<support::UnixMillis>(10 + i);
    const auto finished = static_cast<support::UnixMillis>(1000 + (k_calls - 1 - i));
    EXPECT_EQ(call.started_at, at(started));
    EXPECT_EQ(call.finished_at, at(finished));
    EXPECT_EQ(call.duration_ms, finished - started);
    EXPECT_EQ(call.status, ToolCallStatus::completed);
  }
}

// The line that loses its newline is turn.completed, so the turn is complete only if that
// unfinished line is read.
TEST(StreamTiming, LastLineWithoutNewlineIsStillRead) {
  Turn turn = codex_turn(true, true);
  std::string& last = turn.lines.back().bytes;
  last.pop_back();
  Timed timed = time_turn(turn, Status::ok, 3700, TimingDialect::codex);
  EXPECT_TRUE(timed.timing.complete);
}

TEST(StreamTiming, LinesTakeTheStampOfTheRunTheyBelongTo) {
  // Lines 1 and 2 arrived in the same millisecond and share one stamp.
  const std::string text = R"({"type":"turn.started"})"
                           "\n"
                           R"({"type":"item.started","item":{"id":"c","type":"command_execution"}})"
                           "\n"
                           R"({"type":"item.completed","item":{"type":"agent_message","text":"x"}})"
                           "\n";
  const LineTimes times{k_start_ms, {{0, 100}, {1, 700}}};
  std::vector<ActionEvent> events = {event_with_id("tool_call", "c")};
  StreamTiming timing =
      stream_timing(events, text, times, Status::timeout, 1000, TimingDialect::codex, false);
  EXPECT_EQ(timing.time_to_first_token_ms, 600);  // 100 to 700
  EXPECT_EQ(events[0].started_at, at(700));
}

// The same turn yields full figures when it has stamps; without them the result must equal a
// default StreamTiming.
TEST(StreamTiming, UntimedLinesGiveNoFigures) {
  // Output without stamps (an attempt whose lines were not timed).
  Turn turn = codex_turn(true, true);
  std::vector<ActionEvent> events;
  StreamTiming timing = stream_timing(events, turn.stdout_text(), LineTimes{k_start_ms, {}},
                                      Status::ok, 3700, TimingDialect::codex, false);
  EXPECT_EQ(timing, StreamTiming{});
}

// The command's own lines are enough for 3000 - 1000 = 2000 of observed tool time, while the other
// figures stay unset without turn.started.
TEST(StreamTiming, WithoutATurnStartOnlyObservedToolTimeRemains) {
  Turn turn;
  turn.lines.push_back(line(1000, codex_command("item.started", std::nullopt)));
  turn.lines.push_back(line(3000, codex_command("item.completed", 0)));
  Timed timed = time_turn(turn, Status::ok, 3500, TimingDialect::codex);
  EXPECT_EQ(timed.timing.model_ms, std::nullopt);
  EXPECT_EQ(timed.timing.tool_ms, std::nullopt);
  EXPECT_EQ(timed.timing.time_to_first_token_ms, std::nullopt);
  EXPECT_FALSE(timed.timing.complete);
  EXPECT_EQ(timed.timing.observed_tool_ms, 2000);
}

// Neither text nor stamps: the result is the default, and the event keeps its empty times and
// status.
TEST(StreamTiming, NoLinesGiveNoFigures) {
  std::vector<ActionEvent> events = {event_with_id("tool_call", "a")};
  std::vector<ActionEvent> before = events;
  StreamTiming timing =
      stream_timing(events, "", LineTimes{}, Status::ok, 100, TimingDialect::codex, false);
  EXPECT_EQ(timing, StreamTiming{});
  EXPECT_EQ(events, before);
}

// An error turns "completed" into failed but does not override "cancelled". Without a status word
// the exit code decides, under either spelling of its key: 0 is completed and 2 is failed, while
// 1.5 is no integer and gives nothing. Words are matched with their case, so "Completed" is
// unknown. A declined item is failed even when its error is null.
TEST(StreamTiming, CodexItemStatusWords) {
  struct Case {
    json item;
    std::optional<ToolCallStatus> status;
  };
  const std::vector<Case> cases = {
      {{{"status", "completed"}, {"error", {{"message", "boom"}}}}, ToolCallStatus::failed},
      {{{"status", "cancelled"}, {"error", "x"}}, ToolCallStatus::interrupted},
      {{{"status", "timed_out"}}, ToolCallStatus::timeout},
      {{{"type", "command_execution"}, {"exit_code", 2}}, ToolCallStatus::failed},
      {{{"type", "commandExecution"}, {"exitCode", 0}}, ToolCallStatus::completed},
      {{{"type", "command_execution"}, {"exit_code", 1.5}}, std::nullopt},
      {{{"status", "Completed"}}, std::nullopt},
      {{{"status", "declined"}, {"error", nullptr}}, ToolCallStatus::failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item.dump());
    EXPECT_EQ(item_tool_status(&c.item), c.status);
  }
  EXPECT_EQ(item_tool_status(nullptr), std::nullopt);
}

}  // namespace
}  // namespace tallyforge::domain
