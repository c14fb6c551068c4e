// The timing of a turn is a small state machine driven by the values of the
// output in arrival order. Groups A to F below each look at one value:
//   A  turn start (dialect mode): opens the first model segment;
//   B  text: remembers when text came (the first token, the last text);
//   C  tool start: closes the open model segment at the tool's start;
//   D  tool end: opens a new model segment, once the turn has started;
//   E  turn end (dialect mode): closes the segment at the last text seen, so
//      a segment with no text in it adds nothing;
//   F  per-call records, in every mode, keyed by the harness's call id.
// Model time is the union of the closed segments, tool time the union of the
// call intervals. The turn's timing is "complete" only when the turn started,
// something happened, it ended properly (or the attempt was stopped), and
// every tool call carries whole timing; an incomplete dialect-mode timing is
// not reported as the harness's own measurement.
//
// Calls are kept in first-seen order with a hash index beside the list; the
// order is what the totals walk, the index only spares a scan per sighting.

#include "core/domain/interpret/stream_timing.hpp"

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include "core/domain/interpret/output_values.hpp"
#include "core/domain/interpret/tool_call_shapes.hpp"
#include "core/support/json/json_access.hpp"

namespace tallyforge::domain {
namespace {

using namespace support::json_access;

// UnixMillis is unsigned, so a plain subtraction would wrap when the operands come out of order.
// Here minus(5, 8) is 0.
UnixMillis minus(UnixMillis later, UnixMillis earlier) {
  return later > earlier ? later - earlier : 0;
}

bool has_text(const Json* value) {
  const std::string* text = as_string(value);
  return text != nullptr && !text->empty();
}

// "/message/content" when that pointer exists, else the member "content";
// null when the chosen value is not an array.
const Json* content_array(const Json& value) {
  const Json* content = path(value, {"message", "content"});
  if (content == nullptr) content = member(value, "content");
  return content != nullptr && content->is_array() ? content : nullptr;
}

bool content_has_block(const Json* content, std::string_view type) {
  if (content == nullptr) return false;
  return std::any_of(content->begin(), content->end(),
                     [type](const Json& block) { return member_is(block, "type", type); });
}

bool is_text_block(const Json& block) {
  const std::string* type = string_member(block, "type");
  // Block types other than these three, tool_use among them, never count as text.
  if (type == nullptr || (*type != "text" && *type != "thinking" && *type != "reasoning")) {
    return false;
  }
  // A "text" member decides alone when the block has one. With an empty "text" the block is no
  // text, even if "thinking" is filled.
  if (const Json* text = member(block, "text")) return has_text(text);
  return has_text(member(block, "thinking"));
}

bool is_text_event(const Json& value, std::string_view type) {
  if (type == "assistant") {
    if (const Json* content = content_array(value)) {
      if (std::any_of(content->begin(), content->end(), is_text_block)) return true;
    }
  }
  // An assistant value without a text block falls through to here, so the part and item shapes are
  // tried for it too.
  const Json* part_type = path(value, {"part", "type"});
  if ((string_is(part_type, "reasoning") || string_is(part_type, "text")) &&
      has_text(path(value, {"part", "text"}))) {
    return true;
  }
  const Json* item_type = path(value, {"item", "type"});
  return (string_is(item_type, "agent_message") || string_is(item_type, "reasoning")) &&
         has_text(path(value, {"item", "text"}));
}

bool is_codex_tool_item(const Json& value) {
  const std::string* item_type = as_string(path(value, {"item", "type"}));
  return item_type != nullptr && is_codex_tool_item_type(*item_type);
}

bool is_tool_start(const Json& value, std::string_view type) {
  if (type == "tool_call" && member_is(value, "subtype", "started")) return true;
  if (type == "item.started" && is_codex_tool_item(value)) return true;
  if (content_has_block(content_array(value), "tool_use")) return true;
  // A part that carries an end time is an end and not a start, so one value of this shape never
  // counts as both.
  return string_is(path(value, {"part", "type"}), "tool") &&
         path(value, {"part", "state", "time", "start"}) != nullptr &&
         path(value, {"part", "state", "time", "end"}) == nullptr;
}

bool is_tool_end(const Json& value, std::string_view type) {
  if (type == "tool_call" && member_is(value, "subtype", "completed")) return true;
  if (type == "item.completed" && is_codex_tool_item(value)) return true;
  if (content_has_block(content_array(value), "tool_result")) return true;
  return string_is(path(value, {"part", "type"}), "tool") &&
         path(value, {"part", "state", "time", "end"}) != nullptr;
}

bool is_turn_start(const Json& value, std::string_view type, TimingDialect dialect) {
  if (dialect == TimingDialect::codex) return type == "turn.started";
  return type == "step_start" || string_is(path(value, {"part", "type"}), "step-start");
}

// The view points into the JSON value and must not outlive it. A missing or non-string type gives
// an empty view, which matches none of the names it is compared with.
std::string_view type_of(const Json& value) {
  const std::string* type = string_member(value, "type");
  return type != nullptr ? std::string_view(*type) : std::string_view();
}

// These outcomes can cut the stream off before its turn end. finish therefore closes the open
// segment itself for them and does not ask for an end marker.
bool stopped(Status status) {
  return status == Status::timeout || status == Status::cancelled || status == Status::spawn_error;
}

bool event_timing_whole(const ActionEvent& event) {
  if (!event.tool_call_id || !event.started_at || !event.status) return false;
  switch (*event.status) {
    // A call cut short has no end to report, so its id, start and status are enough. A completed
    // or failed call also needs its finish time and duration.
    case ToolCallStatus::timeout:
    case ToolCallStatus::interrupted:
      return true;
    case ToolCallStatus::completed:
    case ToolCallStatus::failed:
      return event.finished_at && event.duration_ms;
  }
  return false;
}

}  // namespace

bool is_turn_end(const nlohmann::json& value, TimingDialect dialect) {
  std::string_view type = type_of(value);
  if (dialect == TimingDialect::codex) return type == "turn.completed";
  return type == "step_finish" || string_is(path(value, {"part", "type"}), "step-finish");
}

std::optional<UnixMillis> LineClock::offset_of(std::size_t number) {
  while (m_next < m_stamps.size() && m_stamps[m_next].first_line <= number) ++m_next;
  if (m_next == 0) return std::nullopt;
  return m_stamps[m_next - 1].offset_ms;
}

StreamTimer::StreamTimer(std::optional<TimingDialect> dialect, UnixMillis start_ms)
    : m_dialect(dialect), m_start_ms(start_ms) {}

namespace {

std::size_t id_hash(std::string_view id) { return std::hash<std::string_view>{}(id); }

}  // namespace

// Finds the call by linear probing, or appends it on reaching a free slot. The reference holds
// until the next new call, since m_calls may then move its elements.
ObservedCall& StreamTimer::call_for_id(std::string_view id) {
  // Growing comes first because it changes the mask, and because a free slot must exist for the
  // probe to end. An empty index grows at once. With 64 slots, 32 calls fit, and the next lookup
  // grows the index since 2 * 33 is more than 64.
  if (2 * (m_calls.size() + 1) > m_call_slots.size()) grow_call_index();
  // The mask stands in for a modulo, which works because the slot count starts at 64 and only
  // doubles.
  const std::size_t mask = m_call_slots.size() - 1;
  for (std::size_t slot = id_hash(id) & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t entry = m_call_slots[slot];
    if (entry == 0) {
      m_calls.emplace_back().id = id;
      // Read after the append, the size is the new call's position plus one, which keeps 0 free to
      // mean an empty slot.
      m_call_slots[slot] = static_cast<std::uint32_t>(m_calls.size());
      return m_calls.back();
    }
    if (m_calls[entry - 1].id == id) return m_calls[entry - 1];
  }
}

const ObservedCall* StreamTimer::find_call(std::string_view id) const {
  // Without this return, size() - 1 would wrap on an empty index and the probe would read outside
  // it.
  if (m_call_slots.empty()) return nullptr;
  const std::size_t mask = m_call_slots.size() - 1;
  for (std::size_t slot = id_hash(id) & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t entry = m_call_slots[slot];
    // Calls are never removed singly, so a probe path has no gaps and a free slot proves the id
    // was not seen.
    if (entry == 0) return nullptr;
    if (m_calls[entry - 1].id == id) return &m_calls[entry - 1];
  }
}

void StreamTimer::grow_call_index() {
  constexpr std::size_t k_first_slots = 64;
  const std::size_t size = m_call_slots.empty() ? k_first_slots : 2 * m_call_slots.size();
  m_call_slots.assign(size, 0);
  const std::size_t mask = size - 1;
  // Slots depend on the mask, so each call is placed anew. Ids in m_calls are distinct, so a free
  // slot is enough and no ids are compared. The list itself keeps its order and positions.
  for (std::size_t i = 0; i < m_calls.size(); ++i) {
    std::size_t slot = id_hash(m_calls[i].id.view()) & mask;
    while (m_call_slots[slot] != 0) slot = (slot + 1) & mask;
    m_call_slots[slot] = static_cast<std::uint32_t>(i + 1);
  }
}

void StreamTimer::close_segment_at_last_text() {
  if (m_segment_start && m_text_in_segment) {
    UnixMillis start = *m_segment_start;
    // The last text can lie before the segment. Text at 50 ms sets the flag, a turn start at 80 ms
    // opens the segment without clearing it, and the interval becomes 80 to 80 instead of running
    // backwards.
    m_model_intervals.emplace_back(start, std::max(start, m_last_text.value_or(start)));
  }
}

// The checks are separate, since one value can match several, and they run in group order. For a
// Codex turn started at 100, a tool item started at 400 and completed at 900, a message at 1500
// and the turn completed at 1600, the segments are 100 to 400 and 900 to 1500, so model time is
// 1200.
void StreamTimer::on_turn_markers(const nlohmann::json& value, std::string_view type,
                                  UnixMillis t) {
  if (m_dialect && is_turn_start(value, type, *m_dialect)) {
    // Later start markers keep the first turn start, but they open a new segment if the previous
    // one was closed.
    if (!m_turn_start) m_turn_start = t;
    if (!m_segment_start) m_segment_start = t;
  }
  if (is_text_event(value, type)) {
    m_last_text = t;
    if (!m_first_token) m_first_token = t;
    m_text_in_segment = true;
    m_activity = true;
  }
  if (is_tool_start(value, type)) {
    m_activity = true;
    // Unlike at a turn end, the segment counts up to the tool start even without text. A second
    // tool starting meanwhile finds no open segment and adds nothing.
    if (m_segment_start) m_model_intervals.emplace_back(*m_segment_start, t);
    m_segment_start.reset();
    m_text_in_segment = false;
  }
  // Only dialect mode sets m_turn_start, so observed mode never opens a segment. When two tools
  // end at 500 and 700 with nothing between, the segment starts at 700.
  if (is_tool_end(value, type) && m_turn_start) {
    m_segment_start = t;
    m_text_in_segment = false;
  }
  if (m_dialect && is_turn_end(value, *m_dialect)) {
    m_turn_ended = true;
    close_segment_at_last_text();
    m_segment_start.reset();
    m_text_in_segment = false;
  }
}

// The first shape that matches takes the value and the later ones are not tried. A call whose id
// cannot be read is skipped, as there is nothing to file it under.
void StreamTimer::on_call_records(const nlohmann::json& value, std::string_view type,
                                  UnixMillis t) {
  // The arrival, on the line clock and on the wall clock.
  const auto at = [this, t] { return CallTime{t, m_start_ms + t}; };
  const auto start = [](ObservedCall& call, CallTime time) {
    call.started = time;
    call.has_started = true;
  };
  const auto end = [](ObservedCall& call, CallTime time) {
    call.ended = time;
    call.has_ended = true;
  };
  if (const Json* item = member(value, "item");
      is_non_empty_object(item) && is_codex_tool_item(value) && string_member(*item, "id")) {
    ObservedCall& call = call_for_id(*string_member(*item, "id"));
    if (type == "item.started") start(call, at());
    if (type == "item.completed") {
      end(call, at());
      call.status = item_tool_status(item);
    }
  } else if (type == "tool_call") {
    const std::string* id = nullptr;
    // toolCallId is read only when call_id is absent. A call_id that is not a string gives no id,
    // and the value is skipped.
    if (const Json* call_id = member(value, "call_id")) {
      id = as_string(call_id);
    } else {
      id = as_string(path(value, {"tool_call", "toolCallId"}));
    }
    if (id == nullptr) return;
    ObservedCall& call = call_for_id(*id);
    if (member_is(value, "subtype", "started")) start(call, at());
    if (member_is(value, "subtype", "completed")) {
      end(call, at());
      bool failed = path(value, {"tool_call", "error"}) != nullptr;
      call.status = failed ? ToolCallStatus::failed : ToolCallStatus::completed;
    }
  } else if (const Json* content = content_array(value)) {
    // One message may hold several blocks, and each call in it gets the same arrival time.
    for (const Json& block : *content) {
      if (!block.is_object()) continue;
      if (member_is(block, "type", "tool_use")) {
        if (const std::string* id = string_member(block, "id")) start(call_for_id(*id), at());
      } else if (member_is(block, "type", "tool_result")) {
        const std::string* id = string_member(block, "tool_use_id");
        if (id == nullptr) continue;
        ObservedCall& call = call_for_id(*id);
        end(call, at());
        const Json* is_error = member(block, "is_error");
        // A missing or non-boolean is_error counts as success.
        bool failed = is_error != nullptr && is_error->is_boolean() && is_error->get<bool>();
        call.status = failed ? ToolCallStatus::failed : ToolCallStatus::completed;
      }
    }
  } else if (const Json* part = member(value, "part");
             is_non_empty_object(part) && member_is(*part, "type", "tool")) {
    const Json* id_value = member(*part, "callID");
    if (id_value == nullptr) id_value = member(*part, "id");
    const std::string* id = as_string(id_value);
    if (id == nullptr) return;
    // The call is filed before its state is checked. A part without a state object thus still
    // leaves a call with no times, and finish will clear the times and status of its event.
    ObservedCall& call = call_for_id(*id);
    const Json* state = member(*part, "state");
    if (!is_object(state)) return;
    std::optional<std::uint64_t> started = as_uint64(path(*state, {"time", "start"}));
    std::optional<std::uint64_t> ended = as_uint64(path(*state, {"time", "end"}));
    if (started) {
      // The harness's own times are on the wall clock, while offsets count from the attempt's
      // start, so the start is set back from the arrival by the call's length. A call from 1000100
      // to 1000400 arriving at offset 5000 began at 4700. Until an end is known, the arrival
      // stands for the start.
      UnixMillis began = ended ? minus(t, minus(*ended, *started)) : t;
      start(call, CallTime{began, *started});
    }
    if (ended) {
      end(call, CallTime{t, *ended});
      const Json* status = member(*state, "status");
      bool failed = string_is(status, "error") || string_is(status, "failed");
      call.status = failed ? ToolCallStatus::failed : ToolCallStatus::completed;
    }
  }
}

// The two steps share no changing state: the first keeps the turn and its segments, the second the
// calls.
void StreamTimer::on_value(const nlohmann::json& value, UnixMillis offset) {
  std::string_view type = type_of(value);
  on_turn_markers(value, type, offset);
  on_call_records(value, type, offset);
}

StreamTiming StreamTimer::finish(std::vector<ActionEvent>& events, Status status,
                                 std::optional<UnixMillis> duration_ms, bool observed) {
  // Must come before the model total is taken below. In an attempt that was not stopped, a segment
  // still open here is left out.
  if (stopped(status) && m_segment_start) close_segment_at_last_text();

  for (ActionEvent& event : events) {
    if (event.kind != k_kind_tool_call || !event.tool_call_id) continue;
    const ObservedCall* found = find_call(*event.tool_call_id);
    // An event whose call was not seen in the stream keeps the times and status it came with.
    if (found == nullptr) continue;
    const ObservedCall& call = *found;
    // Old values are cleared first, so an event never mixes its earlier times with those observed
    // here.
    event.started_at.reset();
    event.finished_at.reset();
    event.duration_ms.reset();
    if (call.has_started) {
      event.started_at = support::UtcMillisText::from_millis(call.started.wall_ms);
    }
    if (call.has_ended) event.finished_at = support::UtcMillisText::from_millis(call.ended.wall_ms);
    if (call.has_started && call.has_ended) {
      // The duration comes from the offsets, not from the wall-clock times written above.
      event.duration_ms = minus(call.ended.offset, call.started.offset);
    }
    // A status seen in the stream wins. A call that started and never ended takes its status from
    // how the attempt ended, and a call with neither loses the status it had.
    if (call.status) {
      event.status = call.status;
    } else if (call.has_started && !call.has_ended) {
      event.status =
          status == Status::timeout ? ToolCallStatus::timeout : ToolCallStatus::interrupted;
    } else {
      event.status.reset();
    }
    if (observed && call.has_started) event.timing_source = TimingSource::stdout_observed;
  }

  StreamTiming timing;
  // This covers every call seen, including those without a matching event, and overlapping calls
  // count once.
  UnixMillis tool_total = union_length(tool_call_intervals(m_calls, duration_ms));
  if (m_turn_start) {
    timing.tool_ms = tool_total;
    timing.model_ms = union_length(m_model_intervals);
    // Text that came before the turn start gives 0 here.
    if (m_first_token) timing.time_to_first_token_ms = minus(*m_first_token, *m_turn_start);
  }
  bool any_started = std::any_of(m_calls.begin(), m_calls.end(),
                                 [](const ObservedCall& call) { return call.has_started; });
  // Set in both modes. It stays empty when no call was seen starting, which differs from a total
  // of 0.
  if (any_started) timing.observed_tool_ms = tool_total;
  // With no tool calls this is true, so a turn without tools can be complete.
  bool calls_whole = std::all_of(events.begin(), events.end(), [](const ActionEvent& event) {
    return event.kind != k_kind_tool_call || event_timing_whole(event);
  });
  timing.complete = m_turn_start && m_activity && (m_turn_ended || stopped(status)) && calls_whole;
  // The calls are only needed up to here, and a long stream has many.
  m_calls = {};
  m_call_slots = {};
  return timing;
}

std::vector<std::pair<UnixMillis, UnixMillis>> tool_call_intervals(
    std::span<const ObservedCall> calls, std::optional<UnixMillis> duration_ms) {
  std::vector<std::pair<UnixMillis, UnixMillis>> intervals;
  intervals.reserve(static_cast<std::size_t>(std::count_if(
      calls.begin(), calls.end(), [](const ObservedCall& call) { return call.has_started; })));
  for (const ObservedCall& call : calls) {
    if (!call.has_started) continue;
    UnixMillis start = call.started.offset;
    // duration_ms counts from the attempt's start, as the offsets do, so it can stand in for a
    // missing end. If it is unknown too, the call is left out.
    std::optional<UnixMillis> end = call.has_ended ? std::optional(call.ended.offset) : duration_ms;
    if (!end) continue;
    // Keeps the end from falling before the start, which union_length relies on for its unsigned
    // subtraction. A start at 900 with a duration of 850 gives 900 to 900.
    intervals.emplace_back(start, std::max(start, *end));
  }
  return intervals;
}

// Sorting by start lets one pass merge the intervals; the vector is taken by value because it is
// reordered. For (0, 10), (5, 20), (20, 25) and (30, 40) the first three merge into 0 to 25, and
// the total is 25 + 10 = 35.
UnixMillis union_length(std::vector<std::pair<UnixMillis, UnixMillis>> intervals) {
  if (intervals.empty()) return 0;
  std::sort(intervals.begin(), intervals.end());
  UnixMillis total = 0;
  auto current = intervals.front();
  for (std::size_t i = 1; i < intervals.size(); ++i) {
    if (current.second < intervals[i].first) {
      total += current.second - current.first;
      current = intervals[i];
    } else {
      // The maximum matters when one interval lies inside another: (10, 20) must not shorten (0,
      // 100).
      current.second = std::max(current.second, intervals[i].second);
    }
  }
  // The loop adds a run only when a gap follows it, so the last run is added here.
  return total + (current.second - current.first);
}

StreamTiming stream_timing(std::vector<ActionEvent>& events, std::string_view stdout_text,
                           const LineTimes& times, Status status,
                           std::optional<UnixMillis> duration_ms,
                           std::optional<TimingDialect> dialect, bool observed) {
  StreamTimer timer(dialect, times.start_ms);
  LineClock clock(times.stamps);
  OutputReading(stdout_text).for_each_line([&](const OutputLine& line) {
    // Skipped lines need no clock call, as the clock accepts gaps in the line numbers as long as
    // they do not decrease.
    if (line.value == nullptr || !line.exact) return;
    // Without stamps no line has an offset, so the timer sees no values and finish leaves the
    // events as they are.
    if (std::optional<UnixMillis> offset = clock.offset_of(line.number)) {
      timer.on_value(*line.value, *offset);
    }
  });
  return timer.finish(events, status, duration_ms, observed);
}

}  // namespace tallyforge::domain
