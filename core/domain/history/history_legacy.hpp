// Legacy whole-record history lines and their conversion into current runs.
//
// Before run and event lines existed, a session file held one JSON object
// per finished run with the run's tool-call events nested inside it, at the
// schema versions "0.1", "0.2" and "0.3". The program never writes that form
// again; `history migrate` reads it back and writes each record as the event
// lines and the run line a current store holds.
//
// - HistoryRecordWire: one legacy line, read by read_legacy_record. It holds
//   the 30 fields of a run line, read with the run line's own field readers
//   (same checks, same texts: a NUL in "project" or "session" is refused, as
//   the store builds paths from them), except that "history_id" is optional,
//   plus "events" between "session_id" and "failure_kind". An object (keys in
//   any order, unknown keys ignored, the first missing required key in field
//   order reported) or a positional array of 29 to 31 values.
// - read_legacy_event: one nested event; the object form is an ActionEvent,
//   the array form needs only its first five values.
// - convert_legacy_record: a parsed legacy line to the NormalizedRecord of
//   its run at schema "1.10". A "0.1" record gets a version 5 id derived from
//   its place (legacy_id_name) and loses its labels; "0.2" and "0.3" keep
//   their own id; "0.3" must carry complete telemetry. Whatever the version,
//   a conversion only succeeds when every line it leads to reads back under
//   the current rules: a missing `harness_id` is spelled from the harness
//   and a valid variant, and a run line or event line that the schema checks
//   would refuse fails the conversion with k_legacy_unreadable_conversion,
//   so that the migration keeps the old line instead of losing it.
// - converted_history_lines: the lines the migration writes for a converted
//   record, its events in list order first, the run line last.
//
// Errors are texts (the migration counts a failed line and drops its text).
// Pure functions, no I/O; safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/domain/history/history_event_line.hpp"
#include "core/domain/history/history_id.hpp"
#include "core/domain/history/history_line.hpp"
#include "core/domain/history/history_normalize.hpp"
#include "core/domain/history/history_run_line.hpp"
#include "core/domain/interpret/action_event.hpp"

namespace tallyforge::domain {

// The schema version every converted line declares.
inline constexpr std::string_view k_converted_schema_version = "1.10";

inline constexpr std::string_view k_legacy_missing_history_id =
    "legacy history record is missing `history_id`";
inline constexpr std::string_view k_legacy_incomplete_telemetry =
    "history schema v0.3 record has incomplete telemetry";
inline constexpr std::string_view k_legacy_unreadable_conversion =
    "legacy history record does not convert to a history line that reads back under schema v1.10";

// "unsupported legacy history schema version `{version}`", the version as
// the record spells it.
std::string fmt_unsupported_legacy_version(std::string_view version);

struct HistoryRecordWire {
  // Every field but "history_id" and "events"; run.history_id stays the nil
  // id (look at history_id).
  HistoryRunRecord run;
  std::optional<HistoryId> history_id;
  std::optional<std::vector<ActionEvent>> events;  // none for a missing key or null
};

std::expected<HistoryRecordWire, std::string> read_legacy_record(const nlohmann::json& value);
std::expected<ActionEvent, std::string> read_legacy_event(const nlohmann::json& value);

// The place of a line as a "0.1" record's id is derived from: the session
// file's path relative to the store ("/" between its parts), ":", and the
// line's number counted from 1 with blank lines included.
std::string legacy_id_name(std::string_view relative_path, std::uint64_t line_number);

// The name-based version 5 id of that place, in the OID name space.
HistoryId legacy_history_id(std::string_view id_name);

// `id_name` counts only for a "0.1" record. Errors, in this order: the
// reader's, fmt_unsupported_legacy_version, k_legacy_missing_history_id,
// k_legacy_incomplete_telemetry, k_legacy_unreadable_conversion.
std::expected<NormalizedRecord, std::string> convert_legacy_record(const nlohmann::json& value,
                                                                   std::string_view id_name);

// One event line per event of the record ("1.10", run_id the record's id,
// the run's harness, variant and harness_id, no session_name), in list
// order.
std::vector<HistoryEventLine> converted_event_lines(const NormalizedRecord& record);

// converted_event_lines, then the run line (run_line_from_record).
std::vector<HistoryLine> converted_history_lines(const NormalizedRecord& record);

}  // namespace tallyforge::domain
