/*
 * Turns a finished ReindexReport into a JSON document or into terminal text, and pairs the two
 * renderers for the printer. Both forms print the totals stored in the report and never add up the
 * segment rows, so whoever fills the report must keep rows and totals in step. Only the text form
 * sends strings through terminal_safe; the JSON form hands them to the writer as they are.
 */
#include "core/domain/history/reindex_report.hpp"

#include "core/domain/report/terminal_safe.hpp"

namespace tallyforge::domain {
namespace {

// Returns one of its own arguments, so the view lives as long as they do; the callers here pass
// literals. Zero takes the plural form.
std::string_view plural(std::uint64_t count, std::string_view one, std::string_view many) {
  return count == 1 ? one : many;
}

}  // namespace

void write_reindex_report(support::JsonWriter& writer, const ReindexReport& report) {
  writer.begin_object().key("segments").begin_array();
  for (const ReindexedSegment& segment : report.segments) {
    writer.begin_object()
        .member("segment", segment.segment)
        .member("path", segment.path)
        .member("added", segment.added)
        .end_object();
  }
  writer.end_array()
      .member("entries_added", report.entries_added)
      .member("files_read", report.files_read)
      .key("unreadable")
      .begin_array();
  for (const UnreadableFile& file : report.unreadable) {
    writer.begin_object().member("path", file.path).member("error", file.error).end_object();
  }
  writer.end_array().end_object();
}

std::string render_reindex_report(const ReindexReport& report) {
  const std::uint64_t segments = report.segments.size();
  std::string out = "reindexed ";
  // The three counts choose their plurals independently: an all-zero report reads "reindexed 0
  // session files: added 0 entries to 0 segments", with no rows after it.
  out.append(std::to_string(report.files_read))
      .append(" session file")
      .append(plural(report.files_read, "", "s"))
      .append(": added ")
      .append(std::to_string(report.entries_added))
      .append(plural(report.entries_added, " entry", " entries"))
      .append(" to ")
      .append(std::to_string(segments))
      .append(" segment")
      .append(plural(segments, "", "s"))
      .append("\n");
  for (const ReindexedSegment& segment : report.segments) {
    out.append("  ")
        .append(terminal_safe(segment.segment))
        .append(": ")
        .append(std::to_string(segment.added))
        .append(" added\n");
  }
  for (const UnreadableFile& file : report.unreadable) {
    out.append("  could not read ")
        .append(terminal_safe(file.path))
        .append(": ")
        .append(terminal_safe(file.error))
        .append("\n");
  }
  return out;
}

ReportForms reindex_report_forms(const ReindexReport& report) {
  // Passes the two functions themselves, so both forms come from the same report.
  return report_forms(report, write_reindex_report, render_reindex_report);
}

}  // namespace tallyforge::domain
