// One line of a history session file (HistoryLine: a run line or an event
// line), its one writer and its three readers, and the schema-version rules
// that decide whether a line is admissible.
//
// Schema versions are the eleven texts "1.0" to "1.10", compared by their
// minor number ("1.10" is above "1.9"); any other text is invalid. A line may
// use only what its declared version admits:
//   1.2 observed_tool_ms, an event's timing_source   1.3 error, partial timing
//   1.4 status cancelled   1.5 session_not_found   1.6 untrusted_directory,
//   input_too_large   1.7 work   1.8 observed_model, model_mismatch
//   1.9 server_overloaded   1.10 app_server_lost
//
// Reading: one JSON value (white space around it allowed, a repeated key
// keeping its last value); an object whose "type" is "run" or "event" goes
// to that record's reader, then to its admission rules. Refusals are texts:
// k_invalid_history_line for a line of no kind, k_invalid_run_line and
// k_invalid_event_line for a record that its version does not admit, and the
// JSON and record readers' own texts otherwise.
//
// Pure functions; safe on any thread.
#pragma once

#include <array>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/domain/history/history_event_line.hpp"
#include "core/domain/history/history_run_line.hpp"

namespace tallyforge::domain {

using HistoryLine = std::variant<HistoryRunRecord, HistoryEventLine>;

inline constexpr std::array<std::string_view, 11> k_history_schema_versions = {
    "1.0", "1.1", "1.2", "1.3", "1.4", "1.5", "1.6", "1.7", "1.8", "1.9", "1.10"};

inline constexpr std::string_view k_invalid_history_line = "invalid history schema v1.0 line";
inline constexpr std::string_view k_invalid_run_line = "invalid history schema v1.0 run line";
inline constexpr std::string_view k_invalid_event_line = "invalid history schema v1.0 event line";

// The minor number 0 to 10 of a valid version text; none for any other.
std::optional<unsigned> parse_schema_minor(std::string_view version);

// The version text of a minor number 0 to 10.
std::string_view schema_version_text(unsigned minor);

// Both texts valid and `version` at least `required`.
bool schema_at_least(std::string_view version, std::string_view required);

// The lowest minor version that admits a failure kind (0 for the base kinds).
unsigned failure_kind_schema_minor(FailureKind kind);

// The spelling rule of `harness_id`: a given variant must be a valid variant
// name (else false); the expected id is the harness, or harness ":" variant;
// an absent harness_id passes, a present one must equal it byte for byte.
bool harness_id_matches(std::string_view harness, const std::optional<std::string>& variant,
                        const std::optional<std::string>& harness_id);

// The version and consistency rules of a run line.
bool run_record_fits_schema(const HistoryRunRecord& record);

// The rules of an event line: a valid version, a timing_source only from
// "1.2" on, a harness_id spelled from harness and variant.
bool event_line_fits_schema(const HistoryEventLine& line);

// One line from bytes holding exactly one JSON value.
std::expected<HistoryLine, std::string> parse_history_line(std::string_view bytes);
// The same from a stream that the caller has limited to one line.
std::expected<HistoryLine, std::string> read_history_line(std::istream& in);
// The same from a value already parsed.
std::expected<HistoryLine, std::string> parse_history_line_value(nlohmann::json value);

// Appends the line's compact JSON text to `out`: one object, no newline.
void serialize_history_line(const HistoryLine& line, std::string& out);
std::string history_line_text(const HistoryLine& line);

}  // namespace tallyforge::domain
