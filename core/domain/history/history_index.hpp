// Index entries: the lines of the dated index segments in the store's
// ".index.d" directory. Each entry names one run line or one event line of a
// session file, optionally where that line lies (byte offset and length),
// and repeats the few values that listing, lookup and watching need without
// opening the session file.
//
// An index line is one compact JSON object, "kind" first, keys in field
// order, the locator's "offset" and "length" last when there is one. A run
// entry leaves "labels" out when it has none; an event entry always writes
// it ("labels":{}). The writer adds no newline: the store does.
//
// The reader takes "kind" anywhere in the object, ignores unknown keys and
// keys of the other kind, reads a missing "labels" as none, and never fails
// on the locator: a missing, repeated or malformed "offset" or "length"
// leaves the entry without one. Its own texts are the id, session path,
// instant and label messages; everything else is the JSON reader's wording,
// with the position in the line.
//
// Leaves out: choosing the segment, appending, reading the segment and
// following a locator (the store's work). Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/domain/history/history_id.hpp"
#include "core/domain/history/history_labels.hpp"
#include "core/domain/history/history_paths.hpp"
#include "core/support/json/json_error.hpp"
#include "core/support/json/json_write.hpp"

namespace tallyforge::domain {

inline constexpr std::string_view k_index_schema_version = "1.0";

// The byte range of one session line, its newline included: [offset,
// offset + length). length is never 0.
struct LineLocator {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const LineLocator&, const LineLocator&) = default;
};

struct RunIndexEntry {
  std::string schema_version;
  HistoryId history_id;
  SessionPath session_path;
  std::string session;  // the session id
  std::string name;     // the session name
  std::string project_slug;
  std::string harness_id;  // as in the run line
  HistoryLabels labels;
  std::string recorded_at;  // UTC instant in whole seconds
  std::optional<LineLocator> locator;
  friend bool operator==(const RunIndexEntry&, const RunIndexEntry&) = default;
};

struct EventIndexEntry {
  std::string schema_version;
  HistoryId run_id;
  std::uint64_t event_index = 0;
  SessionPath session_path;
  std::string project_slug;
  std::string harness_id;  // the event line's harness_id, else its harness
  HistoryLabels labels;
  std::optional<LineLocator> locator;
  friend bool operator==(const EventIndexEntry&, const EventIndexEntry&) = default;
};

using HistoryIndexEntry = std::variant<RunIndexEntry, EventIndexEntry>;

// Writes the entry's object through the writer, member by member.
void serialize_index_entry(const HistoryIndexEntry& entry, support::JsonWriter& out);
// Appends the entry's object to `out` after what it holds; no newline.
void serialize_index_entry(const HistoryIndexEntry& entry, std::string& out);
// The members "offset" and "length" of a present locator; nothing otherwise.
void serialize_index_locator(const std::optional<LineLocator>& locator, support::JsonWriter& out);

// One index line, with or without its newline: one JSON object, white space
// around it allowed. A line in the writer's own shape is read without a JSON
// value (history_index_fast.hpp); any other goes to the general reader.
std::expected<HistoryIndexEntry, support::JsonError> deserialize_index_entry(std::string_view line);

// The general reader alone: every shape the format allows, through a parsed
// JSON value. deserialize_index_entry gives the same results, faster.
std::expected<HistoryIndexEntry, support::JsonError> deserialize_index_entry_json(
    std::string_view line);

}  // namespace tallyforge::domain
