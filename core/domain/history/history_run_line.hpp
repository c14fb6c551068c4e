// The run line of a history session file: HistoryRunRecord, the record of
// one finished harness attempt, with its compact JSON writer and its two
// readers.
//
// Writing: "type":"run" first, then the 30 fields in key order; "variant",
// "harness_id", "observed_model", "started_at", "model_ms", "tool_ms",
// "time_to_first_token_ms", "observed_tool_ms", "work", "error" and an empty
// "labels" are left out when absent, every other absent field is written as
// null. Millisecond fields are unsigned 128-bit and written in plain decimal.
//
// Reading: an object (keys in any order, unknown keys skipped, null meaning
// absent, a missing required key refused by the first missing one in key
// order) or the positional array of 28 to 30 values. The text reader refuses
// a repeated key and takes millisecond values up to 2^128 - 1; the value
// reader takes what a generic value holds (up to 2^64 - 1). Neither checks
// the schema version or how the fields fit together: history_line does.
// Refusals are error texts; "project" and "session" refuse a NUL character,
// since the store builds paths from them.
//
// Pure values and functions; safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/domain/config/setting_enums.hpp"
#include "core/domain/history/history_id.hpp"
#include "core/domain/history/history_labels.hpp"
#include "core/domain/history/history_names.hpp"
#include "core/domain/interpret/action_event.hpp"
#include "core/domain/report/result_values.hpp"
#include "core/support/text/number_text.hpp"

namespace tallyforge::support {
class JsonWriter;
}

namespace tallyforge::domain {

// Whole milliseconds of a history record.
using HistoryMillis = support::Uint128;

struct HistoryRunRecord {
  std::string schema_version;
  HistoryId history_id;
  std::string session;  // the SessionId text of the file holding the line
  std::string name;     // the SessionName text of that session
  HistoryLabels labels;
  std::string project;  // canonical absolute project directory
  std::string timestamp;
  std::string harness;
  std::optional<std::string> variant;
  std::optional<std::string> harness_id;
  std::optional<std::string> model;
  std::optional<std::string> observed_model;
  std::string prompt;
  PermissionMode permission_mode = PermissionMode::default_;
  Status status = Status::ok;
  std::optional<std::int32_t> exit_code;
  std::optional<HistoryMillis> duration_ms;
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
  std::optional<HistoryMillis> model_ms;
  std::optional<HistoryMillis> tool_ms;
  std::optional<HistoryMillis> time_to_first_token_ms;
  std::optional<HistoryMillis> observed_tool_ms;
  std::optional<std::string> text;
  std::optional<std::string> text_source;
  Usage usage;
  std::optional<std::string> session_id;
  std::optional<FailureKind> failure_kind;
  std::optional<RunWork> work;
  std::optional<BoundedText> error;

  bool operator==(const HistoryRunRecord&) const = default;
};

inline constexpr std::array<std::string_view, 30> k_run_record_keys = {"schema_version",
                                                                       "history_id",
                                                                       "session",
                                                                       "name",
                                                                       "labels",
                                                                       "project",
                                                                       "timestamp",
                                                                       "harness",
                                                                       "variant",
                                                                       "harness_id",
                                                                       "model",
                                                                       "observed_model",
                                                                       "prompt",
                                                                       "permission_mode",
                                                                       "status",
                                                                       "exit_code",
                                                                       "duration_ms",
                                                                       "started_at",
                                                                       "finished_at",
                                                                       "model_ms",
                                                                       "tool_ms",
                                                                       "time_to_first_token_ms",
                                                                       "observed_tool_ms",
                                                                       "text",
                                                                       "text_source",
                                                                       "usage",
                                                                       "session_id",
                                                                       "failure_kind",
                                                                       "work",
                                                                       "error"};

// "must be a text without NUL characters": "project" or "session" holding U+0000.
inline constexpr std::string_view k_path_text_json_error = "must be a text without NUL characters";

// The whole run line object, "type":"run" first.
void serialize_history_run_line(const HistoryRunRecord& record, support::JsonWriter& out);

// The record's members (no braces, no "type") into an open object. With
// `events` given, the form of a normalized run: "harness_id" written even
// when absent (as null) and "events" (an array, or null) between
// "session_id" and "failure_kind".
void write_run_record_members(const HistoryRunRecord& record, support::JsonWriter& out,
                              const std::optional<std::vector<ActionEvent>>* events = nullptr);

// "usage" as stored: five keys, each a number or null.
void serialize_history_usage(const Usage& usage, support::JsonWriter& out);

// The text reader: JSON text holding exactly one record value.
std::expected<HistoryRunRecord, std::string> deserialize_history_run_record(std::string_view text);

// The value reader: an already parsed value (a repeated key has kept its
// last occurrence there).
std::expected<HistoryRunRecord, std::string> deserialize_history_run_record_value(
    const nlohmann::json& value);

// A value inside a document read with parse_json_with_big_integers (a legacy
// index line holding the record under "record"): `pointer` is the value's
// JSON pointer there ("/record"), so its big millisecond values read exactly.
std::expected<HistoryRunRecord, std::string> deserialize_history_run_record_in(
    const nlohmann::json& value,
    const std::map<std::string, std::string, std::less<>>& big_integers, std::string_view pointer);

// One field of the record, by its place in k_run_record_keys, read with the
// run line's own rules and wording. The legacy whole-record reader shares it
// (a legacy record holds the same fields under the same keys).
std::expected<void, std::string> read_run_record_field(HistoryRunRecord& record, std::size_t field,
                                                       const nlohmann::json& value);

// "done" or "none" (or {"done": null}); the "unknown variant" text otherwise.
std::expected<RunWork, std::string> deserialize_run_work(const nlohmann::json& value);

}  // namespace tallyforge::domain
