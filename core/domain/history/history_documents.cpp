/*
 * Builds the output of the reading history commands from values already loaded. Each document has
 * a writer that works on a JsonWriter, and larger documents and envelopes reuse the writers of
 * their parts. The text views of sessions and pointers are assembled directly from the structs,
 * while a shown entry is first written as JSON and parsed back before it is rendered.
 * SessionEntriesDocument keeps state between calls: construct it, call add for each entry in
 * order, then finish once.
 */
#include "core/domain/history/history_documents.hpp"

#include <nlohmann/json.hpp>

#include "core/domain/report/history_record_view.hpp"
#include "core/domain/report/terminal_safe.hpp"
#include "core/support/json/json_read.hpp"
#include "core/support/json/json_write.hpp"

namespace tallyforge::domain {

namespace {

std::string_view plural_s(std::uint64_t count) { return count == 1 ? "" : "s"; }

// Runs `write` on a fresh compact writer and hands out the text only after finish() succeeds, so a
// partly written document does not reach the caller. Errors met while writing are picked up there,
// not after each call.
template <class Write>
std::expected<std::string, support::JsonError> compact_text(const Write& write) {
  std::string text;
  support::JsonWriter out(text);
  write(out);
  if (std::expected<void, support::JsonError> done = out.finish(); !done) {
    return std::unexpected(std::move(done).error());
  }
  return text;
}

}  // namespace

// ---- list -----------------------------------------------------------------

void serialize_session_row(const SessionRow& row, support::JsonWriter& out) {
  out.begin_object();
  out.member("id", row.id);
  out.member("name", row.name);
  if (!row.labels.empty()) write_labels(row.labels, out);
  out.member("project", row.project);
  out.member("started", row.started);
  out.member("record_count", row.record_count);
  out.key("harnesses").begin_array();
  for (const std::string& harness : row.harnesses) out.value(harness);
  out.end_array();
  out.member("path", row.path);
  if (row.running) out.member("running", true);
  out.end_object();
}

void write_session_rows(support::JsonWriter& out, const std::vector<SessionRow>& rows) {
  out.begin_array();
  for (const SessionRow& row : rows) serialize_session_row(row, out);
  out.end_array();
}

std::string render_session_rows(const std::vector<SessionRow>& rows) {
  if (rows.empty()) return "no history sessions\n";
  std::string out;
  for (const SessionRow& row : rows) {
    std::string harnesses;
    for (const std::string& harness : row.harnesses) {
      if (!harnesses.empty()) harnesses.append(", ");
      harnesses.append(harness);
    }
    std::string block;
    // An empty start time shows as "?" and an empty harness list as "-", which keeps the line's
    // layout: "?  name  (0 runs, -)".
    block.append(row.started.empty() ? std::string_view("?") : std::string_view(row.started))
        .append("  ")
        .append(row.name)
        .append("  (")
        .append(std::to_string(row.record_count))
        .append(" run")
        .append(plural_s(row.record_count))
        .append(", ")
        .append(harnesses.empty() ? std::string_view("-") : std::string_view(harnesses))
        .append(")")
        .append(row.running ? " \u00b7 running" : "")
        .append("\n  id: ")
        .append(row.id)
        .append("\n  project: ")
        .append(row.project)
        .append("\n");
    // The block is finished before it is cleaned, so the name, harnesses, id and project all pass
    // through terminal_safe in one call.
    out.append(terminal_safe(block));
  }
  return out;
}

ReportForms session_rows_forms(const std::vector<SessionRow>& rows) {
  return report_forms(rows, write_session_rows, render_session_rows);
}

// ---- show -----------------------------------------------------------------

void serialize_session_entry(const SessionEntry& entry, support::JsonWriter& out) {
  if (const auto* record = std::get_if<NormalizedRecord>(&entry)) {
    serialize_normalized_record(*record, out);
  } else {
    // std::get throws if the entry holds another alternative, so a new kind of entry needs its own
    // branch here.
    serialize_incomplete_run(std::get<IncompleteRun>(entry), out);
  }
}

std::expected<nlohmann::json, support::JsonError> session_entry_value(const SessionEntry& entry) {
  // Through the writer, so the view sees exactly the keys the JSON document
  // holds.
  std::expected<std::string, support::JsonError> text =
      compact_text([&](support::JsonWriter& out) { serialize_session_entry(entry, out); });
  // Two steps can fail with the same error type: writing the entry here, and parsing it back
  // below.
  if (!text) return std::unexpected(std::move(text).error());
  // An event's input was read under the depth limit, a few levels below the
  // record; the limit here leaves room for those levels.
  return support::parse_json(*text, {.max_depth = support::k_json_max_depth + 8});
}

std::expected<std::vector<nlohmann::json>, support::JsonError> session_entry_values(
    std::span<const SessionEntry> entries) {
  std::vector<nlohmann::json> values;
  values.reserve(entries.size());
  for (const SessionEntry& entry : entries) {
    std::expected<nlohmann::json, support::JsonError> value = session_entry_value(entry);
    // The first entry that fails ends the call, and the values converted so far are dropped.
    if (!value) return std::unexpected(std::move(value).error());
    values.push_back(std::move(*value));
  }
  return values;
}

// m_json is constructed under text as well, but only the JSON forms write through it; the text
// form appends to m_out directly.
SessionEntriesDocument::SessionEntriesDocument(std::string& out, EmitFormat format)
    : m_out(out),
      m_text(!is_json(format)),
      m_json(out, format == EmitFormat::pretty_json ? support::JsonLayout::pretty
                                                    : support::JsonLayout::compact) {
  // Opening the array here rather than at the first entry lets finish() close a valid empty array
  // when add is never called.
  if (!m_text) m_json.begin_array();
}

std::expected<void, support::JsonError> SessionEntriesDocument::add(const SessionEntry& entry) {
  // Cleared before the conversion is tried, so after a failed entry finish() does not claim that
  // there were no records.
  m_empty = false;
  if (!m_text) {
    // This branch returns success whatever the writer met; a JSON error is reported by finish(),
    // so its result must be checked too.
    serialize_session_entry(entry, m_json);
    return {};
  }
  std::expected<nlohmann::json, support::JsonError> value = session_entry_value(entry);
  if (!value) return std::unexpected(std::move(value).error());
  // Reached only with a complete value, which is why a failed entry leaves m_out as it was.
  append_history_record(*value, m_out);
  return {};
}

std::expected<void, support::JsonError> SessionEntriesDocument::finish() {
  // No array was opened under text, so the JSON writer must be left alone here.
  if (m_text) {
    if (m_empty) m_out.append(k_no_history_records);
    return {};
  }
  // The array has to be closed before the writer is asked whether the document is complete. The
  // newline follows only on success.
  m_json.end_array();
  if (std::expected<void, support::JsonError> done = m_json.finish(); !done) return done;
  m_out.push_back('\n');
  return {};
}

// ---- pointers -------------------------------------------------------------

void write_pointers_report(support::JsonWriter& out, const PointersReport& report) {
  out.begin_object();
  out.key("pointers").begin_array();
  for (const HistoryPointer& pointer : report.pointers) serialize_history_pointer(pointer, out);
  out.end_array();
  out.member("skipped", report.skipped);
  out.end_object();
}

std::string render_pointers_report(const PointersReport& report) {
  std::string out;
  // The skipped count below is still printed in this case: no pointers and two bad lines give "no
  // pointers" and then "skipped 2 lines that were not a pointer".
  if (report.pointers.empty()) out.append("no pointers\n");
  for (const HistoryPointer& pointer : report.pointers) {
    std::string block;
    block.append(pointer.started)
        .append("  [")
        .append(pointer.harness_id.text())
        .append("] ")
        .append(pointer.name)
        .append("\n  history_id: ")
        .append(fmt_history_id(pointer.history_id))
        .append("\n  file: ")
        .append(pointer.history_file)
        .append("\n");
    out.append(terminal_safe(block));
  }
  // The text leaves out a zero count, whereas the JSON document writes "skipped" even when it is
  // 0.
  if (report.skipped != 0) {
    out.append("skipped ")
        .append(std::to_string(report.skipped))
        .append(" line")
        .append(plural_s(report.skipped))
        .append(report.skipped == 1 ? " that was not a pointer\n" : " that were not a pointer\n");
  }
  return out;
}

ReportForms pointers_report_forms(const PointersReport& report) {
  return report_forms(report, write_pointers_report, render_pointers_report);
}

// ---- watch ----------------------------------------------------------------

void serialize_watch_event(const HistoryEventLine& line, support::JsonWriter& out) {
  out.begin_object();
  out.member("type", "event");
  out.key("line");
  // The standalone form is used because the envelope already carries "type"; the session-line form
  // would repeat it inside "line".
  serialize_history_event_line(line, out);
  out.end_object();
}

void serialize_watch_record(const NormalizedRecord& record, support::JsonWriter& out) {
  out.begin_object();
  out.member("type", "record");
  out.key("record");
  serialize_normalized_record(record, out);
  out.end_object();
}

// The lambda borrows `line`, which is fine because compact_text runs it before returning.
std::expected<std::string, support::JsonError> watch_event_text(const HistoryEventLine& line) {
  return compact_text([&](support::JsonWriter& out) { serialize_watch_event(line, out); });
}

std::expected<std::string, support::JsonError> watch_record_text(const NormalizedRecord& record) {
  return compact_text([&](support::JsonWriter& out) { serialize_watch_record(record, out); });
}

}  // namespace tallyforge::domain
