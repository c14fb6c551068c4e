// What the reading `history` subcommands print on standard output: the JSON
// documents (the contract programs read) and the text views of `list` and
// `pointers`, the `show` document and its text through the history record
// view, and the one-line envelopes of `history watch`.
//
//   list      a JSON array of session rows, newest first; text: three lines
//             per session, "no history sessions" for none
//   show      a JSON array of record objects and incomplete-run objects;
//             text: the history record view of their value forms; made an
//             entry at a time (SessionEntriesDocument)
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
#include "core/domain/report/emit_format.hpp"
#include "core/domain/report/report_format.hpp"
#include "core/support/json/json_error.hpp"
#include "core/support/json/json_write.hpp"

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

// The entries as generic values, for the record text view: exactly the keys
// their JSON form holds.
std::expected<nlohmann::json, support::JsonError> session_entry_value(const SessionEntry& entry);
std::expected<std::vector<nlohmann::json>, support::JsonError> session_entry_values(
    std::span<const SessionEntry> entries);

// The show document made an entry at a time, so that a session of any size
// is printed while it is read. Each call appends the document's next piece
// to `out`, which the caller may empty between calls (after printing what
// it took); the pieces are the whole document in the chosen form, whatever
// was taken out when: under JSON the array of the entries and one "\n",
// under text the record view of their value forms. `out` must outlive the
// document.
class SessionEntriesDocument {
 public:
  SessionEntriesDocument(std::string& out, EmitFormat format);

  // The entry's piece. Under text it fails when the entry has no value form
  // (nested past the reader's depth), and nothing is appended.
  std::expected<void, support::JsonError> add(const SessionEntry& entry);
  // The end: the array's close and "\n", or the view of no record when no
  // entry came. Fails when the JSON writer was misused.
  std::expected<void, support::JsonError> finish();

 private:
  std::string& m_out;
  bool m_text = false;
  bool m_empty = true;
  support::JsonWriter m_json;
};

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
