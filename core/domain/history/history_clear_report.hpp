// The report of `history clear`: the session files a dry run would remove,
// or those a `--yes` run removed, as a JSON document and a text view.
//
// The document has two shapes, told apart by "dry_run": removed files
// ("removed", "files", "dry_run": false) or a dry run ("would_remove",
// "files", "dry_run": true, "hint"). The text view says plainly when
// nothing was deleted, so a user who forgot `--yes` is not misled; paths go
// through terminal_safe. Nothing fails; pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/domain/report/report_format.hpp"
#include "core/support/json/json_write.hpp"

namespace tallyforge::domain {

inline constexpr std::string_view k_clear_hint = "re-run with --yes to delete";

struct ClearReport {
  bool dry_run = true;
  // Display texts of the session files, sorted.
  std::vector<std::string> files;
};

void write_clear_report(support::JsonWriter& writer, const ClearReport& report);
std::string render_clear_report(const ClearReport& report);
// `report` must outlive the result.
ReportForms clear_report_forms(const ClearReport& report);

}  // namespace tallyforge::domain
