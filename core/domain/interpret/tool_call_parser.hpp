// Turning a harness's output into the ordered events (ActionEvent) of one
// attempt: starts paired with their ends, names lent to results, repeated
// fragments dropped, indexes counted from 0.
//
// Two entry points share ToolCallParser. parse_output reads a finished
// attempt's whole output and names where the events came from
// (events_source, as "stream-json:opencode-parts"); collect_action_events
// feeds one value at a time, for a live turn that passes each event on while
// the harness still runs. Only parse_output flushes calls that started and
// never ended (they come last); a live reader never sees them.
//
// Leaves out timing: started_at, finished_at, duration_ms and timing_source
// stay empty here (stream_timing fills them). Nothing fails: text that is not
// JSON and values of no known shape are skipped. A ToolCallParser belongs to
// one output and one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/domain/config/setting_enums.hpp"
#include "core/domain/interpret/action_event.hpp"
#include "core/domain/interpret/tool_call_shapes.hpp"
#include "core/support/text/compact_text.hpp"

namespace tallyforge::domain {

class OutputReading;

struct ToolCallParser {
  std::vector<ToolCallItem> pending_starts;
  // (id, name) of every named call, for results that carry only the id.
  std::vector<std::pair<support::CompactText, support::CompactText>> call_names;
  // A set rather than a list: an OpenCode transcript carries a key per text
  // part, and a scan per part would make long outputs quadratic.
  std::unordered_set<std::string> seen_keys;
  std::uint64_t next_index = 0;
  std::optional<ToolCallShape> shape;
};

struct ParsedEvents {
  std::vector<ActionEvent> events;
  std::string events_source;

  bool operator==(const ParsedEvents&) const = default;
};

// The events that this value completes, in the order of its items.
std::vector<ActionEvent> collect_action_events(ToolCallParser& parser, const nlohmann::json& value);
// The same events appended to `into`, for a reader that gathers them all.
void collect_action_events(ToolCallParser& parser, const nlohmann::json& value,
                           std::vector<ActionEvent>& into);

// Every event of a finished output, or nothing when no value had a known
// shape (then there is no events list at all, not an empty one).
std::optional<ParsedEvents> parse_output(std::string_view text, OutputFormat format);
std::optional<ParsedEvents> parse_output(const OutputReading& reading, OutputFormat format);

// The end of a finished output: pending starts become events after all
// others, then the source is named. Nothing when no shape was recognized.
std::optional<ParsedEvents> finish_parsed_events(ToolCallParser& parser,
                                                 std::vector<ActionEvent> events,
                                                 OutputFormat format);

// `primary`'s name, output, input and status when it has them, else
// `fallback`'s; id, dedupe key, kind and the finished flag are `primary`'s.
ToolCallItem merge_items(ToolCallItem primary, ToolCallItem fallback);
ActionEvent item_to_event(ToolCallItem item, std::uint64_t index);

}  // namespace tallyforge::domain
