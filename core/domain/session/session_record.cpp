/*
 * Converts a session record to and from its JSON text, builds new records and derives the relative
 * path of a session's file. Reading and writing both walk one table of member pointers beside a
 * table of keys, so the two directions agree on names and order.
 */
#include "core/domain/session/session_record.hpp"

#include <array>

#include "core/domain/harness/selection.hpp"
#include "core/domain/history/history_names.hpp"
#include "core/support/json/json_read.hpp"
#include "core/support/json/json_write.hpp"
#include "core/support/text/utf8.hpp"
#include "core/support/time/utc_time.hpp"

namespace tallyforge::domain {
namespace {

// The fields in their on-disk order, which is also the order of the array
// form.
constexpr std::array<std::string SessionRecord::*, 7> k_fields = {
    &SessionRecord::schema_version, &SessionRecord::name,  &SessionRecord::project,
    &SessionRecord::harness,        &SessionRecord::token, &SessionRecord::created,
    &SessionRecord::updated};
// Entries pair with k_fields by index, so a field must be added or moved in both tables at the
// same position.
constexpr std::array<std::string_view, 7> k_keys = {
    "schema_version", "name", "project", "harness", "token", "created", "updated"};

}  // namespace

// Different names that reduce to the same slug share one file.
std::string session_file_relative_path(std::string_view project_dir,
                                       std::string_view session_name) {
  return project_slug(support::decode_lossy(project_dir)) + "/" + session_slug(session_name) +
         ".json";
}

// Parsing is all or nothing: one missing or non-string field rejects the record. The schema
// version's value is not judged here; current_session_record does that.
std::optional<SessionRecord> parse_session_record(std::string_view text) {
  auto value = support::parse_json(text);
  if (!value) return std::nullopt;
  SessionRecord record;
  for (std::size_t i = 0; i < k_fields.size(); ++i) {
    const nlohmann::json* field = nullptr;
    if (value->is_object()) {
      // Keys outside the table are ignored in an object, whereas an array must have exactly seven
      // elements.
      const auto found = value->find(k_keys[i]);
      if (found != value->end()) field = &*found;
    } else if (value->is_array() && value->size() == k_fields.size()) {
      field = &(*value)[i];
    }
    if (field == nullptr || !field->is_string()) return std::nullopt;
    record.*k_fields[i] = field->get<std::string>();
  }
  // A harness text that no longer parses as a selector makes the whole record unusable.
  if (!parse_harness_selector(record.harness)) return std::nullopt;
  return record;
}

SessionRecord make_session_record(std::string_view project_dir, std::string_view harness,
                                  std::string_view session_name, std::string_view token,
                                  const SessionRecord* existing, std::int64_t now_seconds) {
  // Times before the epoch are clamped, so -5 is written as second 0.
  const std::string now = support::format_utc_seconds(now_seconds < 0 ? 0 : now_seconds);
  return SessionRecord{
      .schema_version = std::string(k_session_schema_version),
      .name = session_slug(session_name),
      .project = support::decode_lossy(project_dir),
      .harness = std::string(harness),
      .token = std::string(token),
      .created = existing != nullptr ? existing->created : now,
      .updated = now,
  };
}

std::string render_session_record(const SessionRecord& record) {
  std::string out;
  support::JsonWriter writer(out, support::JsonLayout::pretty);
  writer.begin_object();
  for (std::size_t i = 0; i < k_fields.size(); ++i) writer.member(k_keys[i], record.*k_fields[i]);
  writer.end_object();
  out += '\n';
  return out;
}

}  // namespace tallyforge::domain
