// Stream timing: when a harness's turn started, when its first token came,
// how long the model and the tools worked, and when each tool call started
// and ended, read from the stdout lines of one finished attempt and their
// arrival stamps.
//
// Two modes. Dialect mode (a TimingDialect given: Codex or OpenCode JSON
// output) bounds the turn by the harness's own turn markers and computes
// model time, tool time and time to first token. Observed mode only times
// the tool calls by the arrival of the lines that show them starting and
// ending. Both write the per-call times and statuses into the attempt's
// tool_call events.
//
// Every time is an unsigned 128-bit count of milliseconds; every difference
// stops at 0. Nothing fails: lines that are not JSON and values of unknown
// shapes are skipped. Reads no clock. StreamTimer is single-threaded.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/domain/harness/harness_registry.hpp"
#include "core/domain/interpret/action_event.hpp"
#include "core/domain/report/result_values.hpp"
#include "core/support/text/compact_text.hpp"
#include "core/support/time/utc_time.hpp"

namespace tallyforge::domain {

using support::UnixMillis;

// When stdout's lines arrived: from line `first_line` (counted from 0, as
// OutputReading counts them) on, each line's newline was read `offset_ms`
// after the attempt's start, up to the next stamp's first line. Stamps come
// in increasing line order with non-decreasing offsets.
struct LineStamp {
  std::size_t first_line = 0;
  UnixMillis offset_ms = 0;

  bool operator==(const LineStamp&) const = default;
};

// The arrival of an attempt's stdout lines. No stamps: the lines were not
// timed, and nothing is timed from them.
struct LineTimes {
  UnixMillis start_ms = 0;  // the attempt's start on the wall clock
  std::vector<LineStamp> stamps;

  bool operator==(const LineTimes&) const = default;
};

// Walks the stamps of lines in increasing order.
class LineClock {
 public:
  explicit LineClock(std::span<const LineStamp> stamps) : m_stamps(stamps) {}
  // The arrival offset of line `number`; none before the first stamp.
  // Numbers must not decrease from one call to the next.
  std::optional<UnixMillis> offset_of(std::size_t number);

 private:
  std::span<const LineStamp> m_stamps;
  std::size_t m_next = 0;  // the first stamp not yet passed
};

struct StreamTiming {
  std::optional<UnixMillis> model_ms;
  std::optional<UnixMillis> tool_ms;
  std::optional<UnixMillis> time_to_first_token_ms;
  bool complete = false;
  std::optional<UnixMillis> observed_tool_ms;

  bool operator==(const StreamTiming&) const = default;
};

// One end of a tool call: its offset from the attempt's start (on the line
// clock) and its time on the wall clock. Kept as numbers, here and in the
// events, since a long stream holds many thousands of calls; the text form is
// made only when an event is written.
struct CallTime {
  UnixMillis offset = 0;
  UnixMillis wall_ms = 0;
};

// What the lines showed about one tool call. Presence flags rather than
// optionals: a stream of many thousand calls keeps one of these per call,
// and two optional CallTimes would take a third more.
struct ObservedCall {
  support::CompactText id;
  CallTime started;  // meaningful when has_started
  CallTime ended;    // meaningful when has_ended
  bool has_started = false;
  bool has_ended = false;
  std::optional<ToolCallStatus> status;
};

// The incremental form: feed each stamped value in order, then finish once.
class StreamTimer {
 public:
  // `start_ms` is the attempt's start on the wall clock, from which the
  // per-call times are written as text.
  StreamTimer(std::optional<TimingDialect> dialect, UnixMillis start_ms);

  // Room for this many calls before the first value, so that a long stream's
  // list of calls does not grow by doubling (holding old and new storage at
  // once). A guess: more calls are still taken, and room left unused is
  // never touched.
  void expect_calls(std::size_t calls) { m_calls.reserve(calls); }

  void on_value(const nlohmann::json& value, UnixMillis offset);

  // Writes the call times into `events` and returns the totals. The calls
  // are let go of here, so the timer holds no memory afterwards.
  StreamTiming finish(std::vector<ActionEvent>& events, Status status,
                      std::optional<UnixMillis> duration_ms, bool observed);

 private:
  ObservedCall& call_for_id(std::string_view id);
  const ObservedCall* find_call(std::string_view id) const;
  void grow_call_index();
  void on_turn_markers(const nlohmann::json& value, std::string_view type, UnixMillis t);
  void on_call_records(const nlohmann::json& value, std::string_view type, UnixMillis t);
  void close_segment_at_last_text();

  std::optional<TimingDialect> m_dialect;
  UnixMillis m_start_ms = 0;
  std::optional<UnixMillis> m_turn_start;
  std::optional<UnixMillis> m_first_token;
  std::optional<UnixMillis> m_last_text;
  std::optional<UnixMillis> m_segment_start;  // set while a model segment is open
  bool m_text_in_segment = false;
  bool m_activity = false;
  bool m_turn_ended = false;
  std::vector<std::pair<UnixMillis, UnixMillis>> m_model_intervals;
  // Calls in first-seen order, and an open-addressing index over their ids:
  // each slot holds a call's position plus one, 0 when free; at most half
  // the slots are taken.
  std::vector<ObservedCall> m_calls;
  std::vector<std::uint32_t> m_call_slots;
};

// Times `stdout_text`'s lines by `times` (see interpret_attempt for which
// lines count).
StreamTiming stream_timing(std::vector<ActionEvent>& events, std::string_view stdout_text,
                           const LineTimes& times, Status status,
                           std::optional<UnixMillis> duration_ms,
                           std::optional<TimingDialect> dialect, bool observed);

bool is_turn_end(const nlohmann::json& value, TimingDialect dialect);

// One interval per call seen starting: to its end, else to the attempt's
// end when the duration is known.
std::vector<std::pair<UnixMillis, UnixMillis>> tool_call_intervals(
    std::span<const ObservedCall> calls, std::optional<UnixMillis> duration_ms);

// Total length covered by the intervals; touching intervals join.
UnixMillis union_length(std::vector<std::pair<UnixMillis, UnixMillis>> intervals);

}  // namespace tallyforge::domain
