// A legacy record shares 30 of its 31 fields with the run line, so it is
// read field by field with the run line's readers (read_run_record_field):
// the two forms cannot drift apart in what they accept or how they word a
// refusal. Only "history_id" (optional here) and "events" (nested, with a
// shorter array form) are read in this file.
//
// The conversion is all or nothing. The legacy writers checked less than the
// current readers do: a "0.1" or "0.2" record may lack the `harness_id` that
// a variant needs, or hold timing that schema "1.10" refuses. Writing such a
// record as it stands would replace a line that reads by one that does not,
// so after the conversion the run line and every event line go through the
// same schema checks a reader applies, and a record that fails them is
// refused; migration then keeps the legacy line untouched.

#include "core/domain/history/history_legacy.hpp"

#include <algorithm>
#include <array>
#include <bitset>

#include "core/domain/config/config_checks.hpp"
#include "core/domain/history/history_fields.hpp"
#include "core/domain/history/history_record.hpp"
#include "core/support/uuid.hpp"

namespace tallyforge::domain {
namespace {

using namespace history_fields;

constexpr std::size_t k_history_id_field = 1;
// Place of "events" among the legacy fields: right after "session_id".
constexpr std::size_t k_events_position = 27;
constexpr std::size_t k_wire_field_count = k_run_record_keys.size() + 1;
constexpr std::size_t k_wire_array_min = 29;  // "work" and "error" may be left off
constexpr std::string_view k_wire_array_expected = "struct HistoryRecordWire with 31 elements";

constexpr std::size_t k_event_array_min = 5;  // "kind" through "index"
constexpr std::size_t k_event_array_full = 11;
constexpr std::size_t k_action_event_array_min = 10;
constexpr std::string_view k_event_array_expected = "struct LegacyActionEvent with 11 elements";

// The required run-line fields of a legacy record, in field order: those of
// the run line less "history_id".
constexpr std::array<std::string_view, 10> k_required_keys = {
    "schema_version", "session",         "name",   "project", "timestamp", "harness",
    "prompt",         "permission_mode", "status", "usage"};

constexpr std::array<std::string_view, 3> k_legacy_versions = {"0.1", "0.2", "0.3"};

Read<std::optional<HistoryId>> read_optional_id(const Json& value) {
  if (value.is_null()) return std::optional<HistoryId>();
  Read<HistoryId> id = read_history_id(value);
  if (!id) return std::unexpected(id.error());
  return std::optional<HistoryId>(*id);
}

Read<std::optional<std::vector<ActionEvent>>> read_events(const Json& value) {
  if (value.is_null()) return std::optional<std::vector<ActionEvent>>();
  if (!value.is_array()) return std::unexpected(json_invalid_type(value, "a sequence"));
  std::vector<ActionEvent> events;
  events.reserve(value.size());
  for (const Json& element : value) {
    Read<ActionEvent> event = read_legacy_event(element);
    if (!event) return std::unexpected(event.error());
    events.push_back(std::move(*event));
  }
  return std::optional<std::vector<ActionEvent>>(std::move(events));
}

// One legacy field by its run-line place (k_run_record_keys), or "events".
std::expected<void, std::string> read_wire_field(HistoryRecordWire& wire,
                                                 std::optional<std::size_t> run_field,
                                                 const Json& value) {
  if (!run_field) {
    Read<std::optional<std::vector<ActionEvent>>> events = read_events(value);
    if (!events) return std::unexpected(events.error());
    wire.events = std::move(*events);
    return {};
  }
  if (*run_field == k_history_id_field) {
    Read<std::optional<HistoryId>> id = read_optional_id(value);
    if (!id) return std::unexpected(id.error());
    wire.history_id = *id;
    return {};
  }
  return read_run_record_field(wire.run, *run_field, value);
}

Read<HistoryRecordWire> read_wire_object(const Json& value) {
  HistoryRecordWire wire;
  std::bitset<k_run_record_keys.size()> seen;
  for (auto member = value.begin(); member != value.end(); ++member) {
    std::optional<std::size_t> run_field;
    if (member.key() != "events") {
      auto known = std::find(k_run_record_keys.begin(), k_run_record_keys.end(), member.key());
      if (known == k_run_record_keys.end()) continue;
      run_field = static_cast<std::size_t>(known - k_run_record_keys.begin());
      seen.set(*run_field);
    }
    std::expected<void, std::string> read = read_wire_field(wire, run_field, *member);
    if (!read) return std::unexpected(read.error());
  }
  for (std::string_view key : k_required_keys) {
    auto at = std::find(k_run_record_keys.begin(), k_run_record_keys.end(), key);
    if (!seen.test(static_cast<std::size_t>(at - k_run_record_keys.begin()))) {
      return std::unexpected(json_missing_field(key));
    }
  }
  return wire;
}

Read<HistoryRecordWire> read_wire_array(const Json& value) {
  if (value.size() > k_wire_field_count) {
    return std::unexpected(invalid_length(value.size(), "fewer elements in array"));
  }
  if (value.size() < k_wire_array_min) {
    return std::unexpected(invalid_length(value.size(), k_wire_array_expected));
  }
  HistoryRecordWire wire;
  for (std::size_t position = 0; position < value.size(); ++position) {
    std::optional<std::size_t> run_field;
    if (position < k_events_position) {
      run_field = position;
    } else if (position > k_events_position) {
      run_field = position - 1;
    }
    std::expected<void, std::string> read = read_wire_field(wire, run_field, value[position]);
    if (!read) return std::unexpected(read.error());
  }
  return wire;
}

HistoryEventLine converted_event_line(const NormalizedRecord& record, const ActionEvent& event) {
  return HistoryEventLine{
      .schema_version = std::string(k_converted_schema_version),
      .run_id = record.run.history_id,
      .harness = record.run.harness,
      .variant = record.run.variant,
      .harness_id = record.run.harness_id,
      .event = event,
      .session_name = std::nullopt,
  };
}

// True when every line the migration would write for the record passes the
// checks a reader applies to it.
bool converted_lines_read_back(const NormalizedRecord& record) {
  if (!run_record_fits_schema(record.run)) return false;
  if (!record.events) return true;
  return std::all_of(record.events->begin(), record.events->end(), [&](const ActionEvent& event) {
    return event_line_fits_schema(converted_event_line(record, event));
  });
}

}  // namespace

std::string fmt_unsupported_legacy_version(std::string_view version) {
  std::string text("unsupported legacy history schema version `");
  text.append(version).append("`");
  return text;
}

std::expected<ActionEvent, std::string> read_legacy_event(const nlohmann::json& value) {
  if (!value.is_array()) return deserialize_action_event(value);
  if (value.size() > k_event_array_full) {
    return std::unexpected(invalid_length(value.size(), "fewer elements in array"));
  }
  if (value.size() < k_event_array_min) {
    return std::unexpected(invalid_length(value.size(), k_event_array_expected));
  }
  if (value.size() >= k_action_event_array_min) return deserialize_action_event(value);
  // The fields after "index" are optional here; the ActionEvent reader takes
  // them as nulls.
  Json padded = value;
  while (padded.size() < k_action_event_array_min) padded.push_back(nullptr);
  return deserialize_action_event(padded);
}

std::expected<HistoryRecordWire, std::string> read_legacy_record(const nlohmann::json& value) {
  if (value.is_object()) return read_wire_object(value);
  if (value.is_array()) return read_wire_array(value);
  return std::unexpected(json_invalid_type(value, "struct HistoryRecordWire"));
}

std::string legacy_id_name(std::string_view relative_path, std::uint64_t line_number) {
  std::string name(relative_path);
  name.append(":").append(std::to_string(line_number));
  return name;
}

HistoryId legacy_history_id(std::string_view id_name) {
  return HistoryId{support::uuid_v5(support::k_uuid_namespace_oid, id_name)};
}

std::expected<NormalizedRecord, std::string> convert_legacy_record(const nlohmann::json& value,
                                                                   std::string_view id_name) {
  std::expected<HistoryRecordWire, std::string> wire = read_legacy_record(value);
  if (!wire) return std::unexpected(wire.error());

  const std::string version = wire->run.schema_version;
  if (std::find(k_legacy_versions.begin(), k_legacy_versions.end(), version) ==
      k_legacy_versions.end()) {
    return std::unexpected(fmt_unsupported_legacy_version(version));
  }

  NormalizedRecord record{.run = std::move(wire->run), .events = std::move(wire->events)};
  if (version == "0.1") {
    record.run.history_id = legacy_history_id(id_name);
    record.run.labels.clear();
  } else if (wire->history_id) {
    record.run.history_id = *wire->history_id;
  } else {
    return std::unexpected(std::string(k_legacy_missing_history_id));
  }
  record.run.schema_version = std::string(k_converted_schema_version);
  if (!record.run.harness_id) {
    // The only spelling a reader accepts: the harness, and ":" with a valid
    // variant. An invalid variant is left for the read-back check to refuse.
    std::string harness_id = record.run.harness;
    if (record.run.variant && is_variant_name(*record.run.variant)) {
      harness_id.append(":").append(*record.run.variant);
    }
    record.run.harness_id = std::move(harness_id);
  }

  if (version == "0.3" && !run_telemetry_complete(record)) {
    return std::unexpected(std::string(k_legacy_incomplete_telemetry));
  }
  if (!converted_lines_read_back(record)) {
    return std::unexpected(std::string(k_legacy_unreadable_conversion));
  }
  return record;
}

std::vector<HistoryEventLine> converted_event_lines(const NormalizedRecord& record) {
  std::vector<HistoryEventLine> lines;
  if (!record.events) return lines;
  lines.reserve(record.events->size());
  for (const ActionEvent& event : *record.events) {
    lines.push_back(converted_event_line(record, event));
  }
  return lines;
}

std::vector<HistoryLine> converted_history_lines(const NormalizedRecord& record) {
  std::vector<HistoryLine> lines;
  for (HistoryEventLine& event : converted_event_lines(record))
    lines.emplace_back(std::move(event));
  lines.emplace_back(run_line_from_record(record));
  return lines;
}

}  // namespace tallyforge::domain
