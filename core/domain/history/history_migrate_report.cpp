/*
 * Turns the result of a history migration into its two output forms, JSON and plain text. Both
 * walk the files in report order and take the total from files_processed, not from the length of
 * the list. migrate_report_forms hands the two renderers to report_forms along with the report.
 */
#include "core/domain/history/history_migrate_report.hpp"

#include "core/domain/report/terminal_safe.hpp"

namespace tallyforge::domain {
namespace {

// Adds an "s" for any count but 1, so zero gives "0 records" and one gives "1 record"; nouns with
// an irregular plural do not fit.
void append_count(std::string& out, std::uint64_t count, std::string_view noun) {
  out.append(std::to_string(count)).push_back(' ');
  out.append(noun);
  if (count != 1) out.push_back('s');
}

}  // namespace

void write_migrate_report(support::JsonWriter& writer, const MigrateReport& report) {
  writer.begin_object().key("files").begin_array();
  for (const FileMigration& file : report.files) {
    writer.begin_object()
        .member("path", file.path)
        .member("records_migrated", file.records_migrated)
        .member("skipped", file.skipped)
        .member("already_current", file.already_current)
        .end_object();
  }
  writer.end_array().member("files_processed", report.files_processed).end_object();
}

std::string render_migrate_report(const MigrateReport& report) {
  std::string out("migrated ");
  append_count(out, report.files_processed, "session file");
  out.push_back('\n');
  for (const FileMigration& file : report.files) {
    // Only the text form passes the path through terminal_safe; the JSON form hands it to the
    // writer unchanged.
    out.append("  ").append(terminal_safe(file.path)).append(": ");
    append_count(out, file.records_migrated, "record");
    out.append(" migrated, ").append(std::to_string(file.already_current));
    out.append(" already current, ").append(std::to_string(file.skipped));
    out.append(" skipped\n");
  }
  return out;
}

ReportForms migrate_report_forms(const MigrateReport& report) {
  return report_forms(report, write_migrate_report, render_migrate_report);
}

}  // namespace tallyforge::domain
