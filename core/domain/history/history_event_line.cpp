// The event itself is read by the ActionEvent reader, which knows only
// generic values. In JSON text an event `duration_ms` beyond 64 bits has
// become a double in the parsed value; the text reader reads the event with
// that member set to null and then puts the exact number in.

#include "core/domain/history/history_event_line.hpp"

#include <algorithm>
#include <bitset>

#include "core/domain/history/history_fields.hpp"
#include "core/support/json/json_read.hpp"
#include "core/support/json/json_write.hpp"

namespace tallyforge::domain {
namespace {

using namespace history_fields;

// Derived from the key table, so the `seen` bitset and the array length limits follow a change in
// the number of keys.
constexpr std::size_t k_field_count = k_event_line_keys.size();
// The position of "event" in k_event_line_keys; it must move together with the table and with the
// cases of read_field.
constexpr std::size_t k_event_field = 5;
constexpr std::string_view k_array_expected = "struct HistoryEventLine with 7 elements";

// Moves a successful read into its field, or passes the error on and leaves the field untouched.
template <class T>
std::expected<void, std::string> assign(T& target, Read<T> read) {
  if (!read) return std::unexpected(read.error());
  target = std::move(*read);
  return {};
}

// Reads the event and keeps a very large duration exact. It looks for the number's digits in the
// big-integer table, under the member name for an object or index 8 for an array. With no table,
// no entry or digits that parse_uint128 refuses, the value goes to the event reader unchanged.
Read<ActionEvent> read_event(const Json& value, const Place& place) {
  const std::string* big_duration = nullptr;
  std::optional<support::Uint128> exact;
  if (place.big_integers != nullptr && (value.is_object() || value.is_array())) {
    Place duration = value.is_object() ? place.at("duration_ms") : place.at("8");
    big_duration = duration.big_integer();
    if (big_duration != nullptr) exact = support::parse_uint128(*big_duration);
  }
  if (!exact) return deserialize_action_event(value);
  // `value` is const and may be large, so it is copied only when an exact number has to be put in.
  Json copy = value;
  if (copy.is_object()) {
    copy["duration_ms"] = nullptr;
  } else {
    copy[8] = nullptr;
  }
  Read<ActionEvent> event = deserialize_action_event(copy);
  // Restores the number after the other members have been accepted. For 18446744073709551617,
  // which is 2^64 + 1, a double would hold 18446744073709551616, while the 128-bit value keeps the
  // final 7.
  if (event) event->duration_ms = *exact;
  return event;
}

// The case numbers are positions in k_event_line_keys, shared by the object and array forms;
// reordering the table without these cases would put values into the wrong fields. The default
// case takes index 6, so callers must keep `field` below k_field_count.
std::expected<void, std::string> read_field(HistoryEventLine& line, std::size_t field,
                                            const Json& value, const Place& place) {
  switch (field) {
    case 0:
      return assign(line.schema_version, read_text(value));
    case 1:
      return assign(line.run_id, read_history_id(value));
    case 2:
      return assign(line.harness, read_text(value));
    case 3:
      return assign(line.variant, read_optional_text(value));
    case 4:
      return assign(line.harness_id, read_optional_text(value));
    case 5:
      return assign(line.event, read_event(value, place));
    default:
      return assign(line.session_name, read_optional_session_name(value));
  }
}

Read<HistoryEventLine> read_line(const Json& value, const Place& place, bool from_text) {
  HistoryEventLine line;
  if (value.is_object()) {
    std::bitset<k_field_count> seen;
    for (auto member = value.begin(); member != value.end(); ++member) {
      auto known = std::find(k_event_line_keys.begin(), k_event_line_keys.end(), member.key());
      if (known == k_event_line_keys.end()) continue;
      auto field = static_cast<std::size_t>(known - k_event_line_keys.begin());
      std::expected<void, std::string> read =
          read_field(line, field, *member, place.at(member.key()));
      if (!read) return std::unexpected(read.error());
      seen.set(field);
    }
    // Only these four are required; variant, harness_id and session_name stay empty when their
    // keys are missing. The first gap in this order is reported, so an object lacking both
    // "run_id" and "event" names "run_id".
    for (std::size_t field : {std::size_t{0}, std::size_t{1}, std::size_t{2}, k_event_field}) {
      if (!seen.test(field)) return std::unexpected(json_missing_field(k_event_line_keys[field]));
    }
    return line;
  }
  if (value.is_array()) {
    // Eight or more values are refused before any is read, with a wording that depends on whether
    // the line came from text or from a parsed value.
    if (value.size() > k_field_count) {
      if (from_text) return std::unexpected(std::string("trailing characters"));
      return std::unexpected(invalid_length(value.size(), "fewer elements in array"));
    }
    // Only the last field may be left off. With six values the loop below ends at index 5, the
    // event, and session_name stays empty; five values are refused.
    if (value.size() < k_field_count - 1) {
      return std::unexpected(invalid_length(value.size(), k_array_expected));
    }
    for (std::size_t field = 0; field < value.size(); ++field) {
      // The index becomes the path step, so an event in an array line is looked up under "5"
      // instead of "event".
      std::expected<void, std::string> read =
          read_field(line, field, value[field], place.at(std::to_string(field)));
      if (!read) return std::unexpected(read.error());
    }
    return line;
  }
  return std::unexpected(json_invalid_type(value, "struct HistoryEventLine"));
}

// Shared by both written forms. The caller opens and closes the object, which lets the session
// form put "type" in front.
void write_members(const HistoryEventLine& line, support::JsonWriter& out) {
  out.member("schema_version", line.schema_version);
  out.member("run_id", fmt_history_id(line.run_id));
  out.member("harness", line.harness);
  if (line.variant) out.member("variant", *line.variant);
  if (line.harness_id) out.member("harness_id", *line.harness_id);
  out.key("event");
  serialize_action_event(line.event, out);
  if (line.session_name) out.member("session_name", line.session_name->text());
}

}  // namespace

void serialize_history_event_session_line(const HistoryEventLine& line, support::JsonWriter& out) {
  out.begin_object();
  out.member("type", "event");
  write_members(line, out);
  out.end_object();
}

void serialize_history_event_line(const HistoryEventLine& line, support::JsonWriter& out) {
  out.begin_object();
  write_members(line, out);
  out.end_object();
}

std::expected<HistoryEventLine, std::string> deserialize_history_event_line(std::string_view text) {
  std::expected<support::JsonWithBigIntegers, support::JsonError> parsed =
      support::parse_json_with_big_integers(text);
  if (!parsed) return std::unexpected(parsed.error().text());
  // Place holds a pointer to the table inside `parsed`, so `parsed` must stay alive until
  // read_line returns.
  Read<HistoryEventLine> line = read_line(parsed->value, Place{&parsed->big_integers, ""}, true);
  // Errors found while reading the fields get the at_end suffix; a parse error above is passed on
  // with its own text.
  if (!line) return std::unexpected(line.error() + at_end(text));
  return line;
}

std::expected<HistoryEventLine, std::string> history_event_line_from_value(
    const nlohmann::json& value) {
  // An empty Place brings no big-integer table, so read_event takes its plain path and the
  // duration is read as the parsed value holds it.
  return read_line(value, Place{}, false);
}

std::expected<HistoryEventLine, std::string> history_event_line_in(
    const nlohmann::json& value,
    const std::map<std::string, std::string, std::less<>>& big_integers, std::string_view pointer) {
  // Lookups start from `pointer`: with "/line", the duration of an object event is sought at
  // "/line/event/duration_ms". A wrong pointer would raise no error here; the exact digits would
  // just not be found.
  return read_line(value, Place{&big_integers, std::string(pointer)}, false);
}

}  // namespace tallyforge::domain
