// Both entries are small, fixed objects, so the line is parsed once with the
// exact texts of its big integers kept aside, and the nested record or event
// line is handed to its own reader at its JSON pointer ("/record", "/line").
// Members are looked at in a fixed order, so when several are wrong the
// message names the first of the entry's own field order.

#include "core/domain/history/history_legacy_index.hpp"

#include "core/domain/history/history_fields.hpp"
#include "core/domain/history/history_json.hpp"
#include "core/support/json/json_read.hpp"

namespace tallyforge::domain {
namespace {

using Json = nlohmann::json;
using history_fields::Read;

Read<const Json*> member(const Json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end()) return std::unexpected(json_missing_field(key));
  return &*found;
}

Read<support::JsonWithBigIntegers> read_object(std::string_view text, std::string_view expected) {
  std::expected<support::JsonWithBigIntegers, support::JsonError> parsed =
      support::parse_json_with_big_integers(text);
  if (!parsed) return std::unexpected(parsed.error().text());
  if (!parsed->value.is_object()) {
    return std::unexpected(json_invalid_type(parsed->value, expected));
  }
  return std::move(*parsed);
}

Read<LegacySessionPath> read_session_path(const Json& object) {
  Read<const Json*> value = member(object, "session_path");
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_string()) return std::unexpected(json_invalid_type(**value, "a string"));
  std::expected<LegacySessionPath, support::JsonError> path =
      parse_legacy_session_path((*value)->get_ref<const std::string&>());
  if (!path) return std::unexpected(path.error().message);
  return std::move(*path);
}

}  // namespace

std::expected<LegacyIndexEntry, std::string> deserialize_legacy_index_entry(std::string_view text) {
  Read<support::JsonWithBigIntegers> parsed = read_object(text, "struct LegacyIndexEntry");
  if (!parsed) return std::unexpected(parsed.error());
  Read<LegacySessionPath> path = read_session_path(parsed->value);
  if (!path) return std::unexpected(path.error());
  Read<const Json*> record_value = member(parsed->value, "record");
  if (!record_value) return std::unexpected(record_value.error());
  Read<HistoryRunRecord> record =
      deserialize_history_run_record_in(**record_value, parsed->big_integers, "/record");
  if (!record) return std::unexpected(record.error());
  return LegacyIndexEntry{std::move(*path), std::move(*record)};
}

std::expected<LegacyEventIndexEntry, std::string> deserialize_legacy_event_index_entry(
    std::string_view text) {
  Read<support::JsonWithBigIntegers> parsed = read_object(text, "struct LegacyEventIndexEntry");
  if (!parsed) return std::unexpected(parsed.error());
  Read<LegacySessionPath> path = read_session_path(parsed->value);
  if (!path) return std::unexpected(path.error());
  Read<const Json*> labels_value = member(parsed->value, "labels");
  if (!labels_value) return std::unexpected(labels_value.error());
  Read<HistoryLabels> labels = json_labels(**labels_value);
  if (!labels) return std::unexpected(labels.error());
  Read<const Json*> line_value = member(parsed->value, "line");
  if (!line_value) return std::unexpected(line_value.error());
  Read<HistoryEventLine> line = history_event_line_in(**line_value, parsed->big_integers, "/line");
  if (!line) return std::unexpected(line.error());
  return LegacyEventIndexEntry{std::move(*path), std::move(*labels), std::move(*line)};
}

}  // namespace tallyforge::domain
