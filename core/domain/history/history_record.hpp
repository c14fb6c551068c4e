// The record of a new run: built from a candidate's HarnessResult and the
// run's session target, given the schema version its content needs, and
// checked for complete telemetry before the store writes anything.
//
// build_run_record copies the result into a NormalizedRecord (timing from
// the result's telemetry shape, `work` only for a failed run without a
// failure kind, `error` from the error text or else, for a run that did not
// succeed, from standard error, trimmed and cut to 2048 characters) and
// declares the highest version any of its features needs, "1.1" when none
// needs more. run_telemetry_complete holds when the record is complete for
// that version; check_new_run_record applies it together with the run-line
// admission rules (history_line) and gives the run line to write, or
// k_incomplete_telemetry_error.
//
// Nothing here reads a clock or a file; the timestamp comes in. Pure
// functions; safe on any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain/config/setting_enums.hpp"
#include "core/domain/history/history_id.hpp"
#include "core/domain/history/history_labels.hpp"
#include "core/domain/history/history_names.hpp"
#include "core/domain/history/history_normalize.hpp"
#include "core/domain/history/history_run_line.hpp"
#include "core/domain/report/run_report.hpp"

namespace tallyforge::domain {

// The store's refusal of a new record that fails either check (an error of
// the invalid-data kind).
inline constexpr std::string_view k_incomplete_telemetry_error =
    "new history run lacks complete v1.0 telemetry";

// What the run and its session target give a new record.
struct NewRunTarget {
  HistoryId history_id;  // minted when the candidate's history run began
  std::string session;   // session id text
  std::string name;      // session name text
  HistoryLabels labels;
  std::string project;    // project path text
  std::string timestamp;  // "2026-07-29T12:00:00Z", taken when the run ended
  PermissionMode permission_mode = PermissionMode::default_;
  std::optional<std::string> model;  // the result's own model, as the run engine passes it
  std::string prompt;                // used when the result carries no prompt
};

NormalizedRecord build_run_record(NewRunTarget target, const HarnessResult& result);

// The completeness rules of a new (or converted legacy) record.
bool run_telemetry_complete(const NormalizedRecord& record);

// True for a harness of the registry without an event dialect: claude-code,
// goose, qwen, crush, copilot, cursor. False for codex, opencode and ids the
// registry does not know.
bool harness_lacks_telemetry(std::string_view harness);

// True when observed_tool_ms is present, or there is no event list, or no
// event has started_at, finished_at, duration_ms or status.
bool run_without_telemetry(const NormalizedRecord& record);

// The text trimmed of Unicode white space; none when nothing is left; more
// than 2048 characters become the first 2047 and "…".
std::optional<BoundedText> to_bounded_text(std::string_view text);

// run_telemetry_complete and run_record_fits_schema on its run line: the run
// line to write, or k_incomplete_telemetry_error.
std::expected<HistoryRunRecord, std::string> check_new_run_record(const NormalizedRecord& record);

}  // namespace tallyforge::domain
