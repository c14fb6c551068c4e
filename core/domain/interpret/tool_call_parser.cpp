/*
 * Folds the items recognized in each JSON value into numbered events, with ToolCallParser carrying
 * the state from one value to the next. Unfinished items wait in pending_starts until a finished
 * item of the same kind and id absorbs them; finished items become events at once, so indexes
 * follow the order of completion, not of starting. Values must be fed in output order to one
 * parser, and finish_parsed_events comes last, since it empties the waiting starts and continues
 * the same index count.
 */
#include "core/domain/interpret/tool_call_parser.hpp"

#include <algorithm>

#include "core/domain/interpret/output_values.hpp"

namespace tallyforge::domain {
namespace {

// The first pending start with the item's kind and (present) id.
std::vector<ToolCallItem>::iterator find_pending(std::vector<ToolCallItem>& pending,
                                                 const ToolCallItem& item) {
  // `item` must have an id, since it is dereferenced unchecked; the entry's id is tested first
  // because starts without one wait in the list too.
  return std::find_if(pending.begin(), pending.end(), [&item](const ToolCallItem& entry) {
    return entry.tool_call_id && entry.kind == item.kind &&
           *entry.tool_call_id == *item.tool_call_id;
  });
}

void take_start(ToolCallParser& parser, ToolCallItem item) {
  if (item.tool_call_id) {
    auto entry = find_pending(parser.pending_starts, item);
    // A repeated start, such as an update of a running call, replaces the waiting one in its
    // place: new fields win, older ones fill the gaps, and the order of first arrival is kept for
    // the final flush.
    if (entry != parser.pending_starts.end()) {
      *entry = merge_items(std::move(item), std::move(*entry));
      return;
    }
  }
  parser.pending_starts.push_back(std::move(item));
}

std::optional<ActionEvent> take_finished(ToolCallParser& parser, ToolCallItem item) {
  // A repeat leaves before next_index is touched, so dropped fragments make no gap in the
  // numbering.
  if (item.dedupe_key && !parser.seen_keys.insert(*item.dedupe_key).second) return std::nullopt;
  ToolCallItem record = std::move(item);
  if (record.tool_call_id) {
    auto entry = find_pending(parser.pending_starts, record);
    if (entry != parser.pending_starts.end()) {
      // The start is moved out before the erase, which invalidates `entry`.
      ToolCallItem start = std::move(*entry);
      parser.pending_starts.erase(entry);
      record = merge_items(std::move(record), std::move(start));
    }
  }
  if (record.tool_call_id) {
    if (record.kind == k_kind_tool_result && !record.name) {
      // Searched from the back so that an id used twice lends its latest name: after (a, read) and
      // (a, write), a result for a is named write.
      auto pair = std::find_if(
          parser.call_names.rbegin(), parser.call_names.rend(),
          [&record](const auto& entry) { return entry.first == *record.tool_call_id; });
      if (pair != parser.call_names.rend()) record.name = pair->second.str();
    } else if (record.kind == k_kind_tool_call && record.name) {
      parser.call_names.emplace_back(*record.tool_call_id, *record.name);
    }
  }
  return item_to_event(std::move(record), parser.next_index++);
}

}  // namespace

ToolCallItem merge_items(ToolCallItem primary, ToolCallItem fallback) {
  if (!primary.name) primary.name = std::move(fallback.name);
  if (!primary.output) primary.output = std::move(fallback.output);
  if (!primary.input) primary.input = std::move(fallback.input);
  if (!primary.status) primary.status = fallback.status;
  return primary;
}

ActionEvent item_to_event(ToolCallItem item, std::uint64_t index) {
  ActionEvent event;
  event.kind = std::move(item.kind);
  event.name = std::move(item.name);
  if (item.input) event.input = support::JsonText(*item.input);
  event.output = std::move(item.output);
  event.index = index;
  event.tool_call_id = std::move(item.tool_call_id);
  event.status = item.status;
  return event;
}

void collect_action_events(ToolCallParser& parser, const nlohmann::json& value,
                           std::vector<ActionEvent>& into) {
  std::optional<ShapeMatch> match = parse_tool_call_item(value);
  if (!match) return;
  // The first match names the source for the whole output; later values of another shape still
  // give events. A match without items sets it too, so the final events list can be empty rather
  // than absent.
  if (!parser.shape) parser.shape = match->shape;
  for (ToolCallItem& item : match->items) {
    if (!item.finished) {
      take_start(parser, std::move(item));
    } else if (std::optional<ActionEvent> event = take_finished(parser, std::move(item))) {
      into.push_back(std::move(*event));
    }
  }
}

std::vector<ActionEvent> collect_action_events(ToolCallParser& parser,
                                               const nlohmann::json& value) {
  std::vector<ActionEvent> events;
  collect_action_events(parser, value, events);
  return events;
}

std::optional<ParsedEvents> finish_parsed_events(ToolCallParser& parser,
                                                 std::vector<ActionEvent> events,
                                                 OutputFormat format) {
  if (!parser.shape) return std::nullopt;
  for (ToolCallItem& start : parser.pending_starts) {
    // After three finished events with indexes 0 to 2, the first waiting start gets 3.
    events.push_back(item_to_event(std::move(start), parser.next_index++));
  }
  parser.pending_starts.clear();
  ParsedEvents parsed;
  parsed.events = std::move(events);
  // The output format's name is the format word ("text", "json", "stream-json").
  parsed.events_source = std::string(support::enum_name(format));
  parsed.events_source += ':';
  parsed.events_source += support::enum_name(*parser.shape);
  return parsed;
}

std::optional<ParsedEvents> parse_output(const OutputReading& reading, OutputFormat format) {
  ToolCallParser parser;
  std::vector<ActionEvent> events;
  reading.for_each_event_value(
      [&](const nlohmann::json& value) { collect_action_events(parser, value, events); });
  return finish_parsed_events(parser, std::move(events), format);
}

std::optional<ParsedEvents> parse_output(std::string_view text, OutputFormat format) {
  return parse_output(OutputReading(text), format);
}

}  // namespace tallyforge::domain
