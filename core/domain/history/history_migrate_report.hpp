// The report of `history migrate`: per session file rewritten, how many
// legacy records were converted, how many lines were already current and
// how many were kept as they were (skipped), as a JSON document and a text
// view.
//
// `files` is sorted by path (byte order) by whoever builds the report, and
// `files_processed` is its length; the document writes both as they stand.
// Paths are display texts; the text view passes them through terminal_safe.
// Nothing fails; pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/domain/report/report_format.hpp"
#include "core/support/json/json_write.hpp"

namespace tallyforge::domain {

struct FileMigration {
  std::string path;
  std::uint64_t records_migrated = 0;
  std::uint64_t skipped = 0;
  std::uint64_t already_current = 0;

  friend bool operator==(const FileMigration&, const FileMigration&) = default;
};

struct MigrateReport {
  std::vector<FileMigration> files;
  std::uint64_t files_processed = 0;
};

void write_migrate_report(support::JsonWriter& writer, const MigrateReport& report);
std::string render_migrate_report(const MigrateReport& report);
// `report` must outlive the result.
ReportForms migrate_report_forms(const MigrateReport& report);

}  // namespace tallyforge::domain
