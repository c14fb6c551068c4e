// The event line of a history session file: HistoryEventLine, one tool-call
// event of one candidate run, tied to its run line by `run_id` (the run
// line's `history_id`).
//
// Writing: "schema_version", "run_id", "harness", then "variant" and
// "harness_id" only when present, "event" (the ActionEvent object), and
// "session_name" only when present; as a session line "type":"event" comes
// first, in the standalone form (nested under "line" by `history watch`) it
// is left out.
//
// Reading: an object (keys in any order, unknown keys such as "type"
// skipped, a repeated key refused by the text reader, null meaning absent
// for the three optional keys) or the positional array of six or seven
// values. `run_id` must be a history id and `session_name` a session name;
// the event goes through the ActionEvent reader. The schema version and the
// spelling of `harness_id` are history_line's checks. Refusals are error
// texts. Pure values and functions; safe on any thread.
#pragma once

#include <array>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/domain/history/history_id.hpp"
#include "core/domain/history/history_names.hpp"
#include "core/domain/interpret/action_event.hpp"

namespace tallyforge::support {
class JsonWriter;
}

namespace tallyforge::domain {

struct HistoryEventLine {
  std::string schema_version;
  HistoryId run_id;
  std::string harness;
  std::optional<std::string> variant;
  std::optional<std::string> harness_id;
  ActionEvent event;
  std::optional<SessionName> session_name;

  bool operator==(const HistoryEventLine&) const = default;
};

inline constexpr std::array<std::string_view, 7> k_event_line_keys = {
    "schema_version", "run_id", "harness", "variant", "harness_id", "event", "session_name"};

// The session-line form, "type":"event" first.
void serialize_history_event_session_line(const HistoryEventLine& line, support::JsonWriter& out);
// The standalone form, without "type".
void serialize_history_event_line(const HistoryEventLine& line, support::JsonWriter& out);

// The text reader (a legacy event index entry's "line"): exactly one JSON
// value; an event `duration_ms` beyond 64 bits reads exactly.
std::expected<HistoryEventLine, std::string> deserialize_history_event_line(std::string_view text);

// The value reader, for session lines parsed as generic values.
std::expected<HistoryEventLine, std::string> history_event_line_from_value(
    const nlohmann::json& value);

// A value inside a document read with parse_json_with_big_integers (a legacy
// event index line holding the event line under "line"): `pointer` is the
// value's JSON pointer there ("/line"), so an event `duration_ms` beyond 64
// bits reads exactly.
std::expected<HistoryEventLine, std::string> history_event_line_in(
    const nlohmann::json& value,
    const std::map<std::string, std::string, std::less<>>& big_integers, std::string_view pointer);

}  // namespace tallyforge::domain
