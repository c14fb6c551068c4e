// What the reading `history` subcommands print on standard output: the JSON
// documents (the contract programs read) and the text views of `list` and
// `pointers`, the `show` document and its text through the history record
// view, and the one-line envelopes of `history watch`.
//
//   list      a JSON array of session rows, newest first; text: three lines
//             per session, "no history sessions" for none
//   show      a JSON array of record objects and incomplete-run objects;
//             text: render_history_record over their value forms
//   pointers  {"pointers": [...], "skipped": N}; text: three lines per
//             pointer and a count of skipped lines
//   watch     {"type":"event","line":...} and {"type":"record","record":...},
//             always compact, one per line
//
// Keys come in a fixed order; the keys that are left out when absent, empty
// or false are said per writer. Text views pass outside text through
// terminal_safe. Only the JSON writers can fail (a value without a JSON
// form), through the writer's own error. Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/domain/history/history_event_line.hpp"
#include "core/domain/history/history_pointer.hpp"
#include "core/domain/history/history_sessions.hpp"
#include "core/domain/report/report_format.hpp"
#include "core/support/json/json_error.hpp"

namespace tallyforge::support {
class JsonWriter;
}

namespace tallyforge::domain {

// What a pointer file held: its pointers in file order and the number of
// lines that were not one.
struct PointersReport {
  std::vector<HistoryPointer> pointers;
  std::uint64_t skipped = 0;
};

// ---- list -----------------------------------------------------------------

// "id", "name", "labels" (left out when empty), "project", "started",
// "record_count", "harnesses", "path", "running" (only when true). The
// event labels are never written.
void serialize_session_row(const SessionRow& row, support::JsonWriter& out);
void write_session_rows(support::JsonWriter& out, const std::vector<SessionRow>& rows);
std::string render_session_rows(const std::vector<SessionRow>& rows);
ReportForms session_rows_forms(const std::vector<SessionRow>& rows);

// ---- show -----------------------------------------------------------------

void serialize_session_entry(const SessionEntry& entry, support::JsonWriter& out);
void write_session_entries(support::JsonWriter& out, const std::vector<SessionEntry>& entries);

// The entries as generic values, for the record text view.
std::expected<std::vector<nlohmann::json>, support::JsonError> session_entry_values(
    std::span<const SessionEntry> entries);

// JSON: the entries' array; text: the record view of `values` (the value
// forms of the same entries). Both must outlive the forms.
ReportForms session_entries_forms(const std::vector<SessionEntry>& entries,
                                  const std::vector<nlohmann::json>& values);

// ---- pointers -------------------------------------------------------------

void write_pointers_report(support::JsonWriter& out, const PointersReport& report);
std::string render_pointers_report(const PointersReport& report);
ReportForms pointers_report_forms(const PointersReport& report);

// ---- watch ----------------------------------------------------------------

void serialize_watch_event(const HistoryEventLine& line, support::JsonWriter& out);
void serialize_watch_record(const NormalizedRecord& record, support::JsonWriter& out);
// The compact envelope as one line's text, without its "\n".
std::expected<std::string, support::JsonError> watch_event_text(const HistoryEventLine& line);
std::expected<std::string, support::JsonError> watch_record_text(const NormalizedRecord& record);

}  // namespace tallyforge::domain
