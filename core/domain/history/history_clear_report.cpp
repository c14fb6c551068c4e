/*
 * Renders one ClearReport as JSON or as text, with dry_run choosing the wording of the count and
 * whether the hint closes the output. clear_report_forms hands both renderers to report_forms, so
 * the two views come from the same report.
 */
#include "core/domain/history/history_clear_report.hpp"

#include <cstdint>

#include "core/domain/report/terminal_safe.hpp"

namespace tallyforge::domain {

void write_clear_report(support::JsonWriter& writer, const ClearReport& report) {
  const auto count = static_cast<std::uint64_t>(report.files.size());
  writer.begin_object().member(report.dry_run ? "would_remove" : "removed", count);
  writer.key("files").begin_array();
  for (const std::string& file : report.files) writer.value(file);
  writer.end_array().member("dry_run", report.dry_run);
  if (report.dry_run) writer.member("hint", k_clear_hint);
  writer.end_object();
}

std::string render_clear_report(const ClearReport& report) {
  const std::string count = std::to_string(report.files.size());
  std::string out(report.dry_run ? "dry run: would remove " : "removed ");
  out.append(count).append(" session file");
  // Zero takes the plural as well: "removed 0 session files", but "removed 1 session file".
  if (report.files.size() != 1) out.push_back('s');
  out.push_back('\n');
  for (const std::string& file : report.files) {
    out.append("  ").append(terminal_safe(file)).push_back('\n');
  }
  if (report.dry_run) out.append("nothing was deleted; ").append(k_clear_hint).push_back('\n');
  return out;
}

ReportForms clear_report_forms(const ClearReport& report) {
  return report_forms(report, write_clear_report, render_clear_report);
}

}  // namespace tallyforge::domain
