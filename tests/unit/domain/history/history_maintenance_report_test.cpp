/*
 * Checks the plain-text and JSON views of the clear and migrate reports against whole expected
 * strings. Each report is built by hand, rendered once as text and once through its forms as
 * compact JSON, so both views must agree on the same data. No files are touched: the paths are
 * just strings inside the reports.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/domain/history/history_clear_report.hpp"
#include "core/domain/history/history_migrate_report.hpp"

namespace tallyforge::domain {
namespace {

// Fixing the format to compact JSON lets the tests compare one exact line, including its closing
// newline.
std::string maintenance_json(const ReportForms& forms) {
  return render_report(forms, EmitFormat::compact_json).value();
}

TEST(HistoryMaintenanceReport, ClearViewsSayWhetherAnythingWasDeleted) {
  const struct {
    const char* name;
    ClearReport report;
    const char* text;
    const char* json;
  } cases[] = {
      {"dry run",
       {true, {"/s/p/a.jsonl", "/s/p/b\x1b[2J.jsonl"}},
       "dry run: would remove 2 session files\n  /s/p/a.jsonl\n  /s/p/b [2J.jsonl\n"
       "nothing was deleted; re-run with --yes to delete\n",
       R"({"would_remove":2,"files":["/s/p/a.jsonl","/s/p/b\u001b[2J.jsonl"],"dry_run":true,)"
       R"("hint":"re-run with --yes to delete"})"
       "\n"},
      {"empty dry run",
       {true, {}},
       "dry run: would remove 0 session files\nnothing was deleted; re-run with --yes to delete\n",
       R"({"would_remove":0,"files":[],"dry_run":true,"hint":"re-run with --yes to delete"})"
       "\n"},
      {"removed one",
       {false, {"/s/p/a.jsonl"}},
       "removed 1 session file\n  /s/p/a.jsonl\n",
       R"({"removed":1,"files":["/s/p/a.jsonl"],"dry_run":false})"
       "\n"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(render_clear_report(row.report), row.text);
    EXPECT_EQ(maintenance_json(clear_report_forms(row.report)), row.json);
  }
}

TEST(HistoryMaintenanceReport, MigrateViewsCountPerFile) {
  MigrateReport empty;
  EXPECT_EQ(render_migrate_report(empty), "migrated 0 session files\n");
  EXPECT_EQ(maintenance_json(migrate_report_forms(empty)),
            "{\"files\":[],\"files_processed\":0}\n");

  MigrateReport report;
  // The numbers after the path are migrated, skipped and already current. Text swaps the last two,
  // so {1, 2, 3} reads "1 record migrated, 3 already current, 2 skipped".
  report.files = {{"/s/p/a.jsonl", 1, 2, 3}, {"/s/p/b.jsonl", 2, 1, 0}};
  report.files_processed = 2;
  EXPECT_EQ(render_migrate_report(report),
            "migrated 2 session files\n"
            "  /s/p/a.jsonl: 1 record migrated, 3 already current, 2 skipped\n"
            "  /s/p/b.jsonl: 2 records migrated, 0 already current, 1 skipped\n");
  // The list and the count are separate members, so both are changed together.
  report.files.pop_back();
  report.files_processed = 1;
  // The first 25 characters are the 24 of the singular heading with its newline, plus the first
  // space of the indented file line.
  EXPECT_EQ(render_migrate_report(report).substr(0, 25), "migrated 1 session file\n ");
  EXPECT_EQ(maintenance_json(migrate_report_forms(report)),
            R"({"files":[{"path":"/s/p/a.jsonl","records_migrated":1,"skipped":2,)"
            R"("already_current":3}],"files_processed":1})"
            "\n");
}

}  // namespace
}  // namespace tallyforge::domain
