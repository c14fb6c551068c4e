/*
 * Checks the two renderings of a reindex result, plain text for people and JSON for programs. Both
 * tests share one filled report, whose unreadable path holds an escape byte, so the same input
 * shows how each form treats control characters. An empty report covers the zero counts in both.
 */
#include "core/domain/history/reindex_report.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/domain/report/report_format.hpp"

namespace tallyforge::domain {
namespace {

// The totals are set by hand, so a changed count must be carried through here and into both
// expected outputs.
ReindexReport reindex_full_report() {
  ReindexReport report;
  report.segments = {{"events-2026-07-29.ndjson", "/s/.index.d/events-2026-07-29.ndjson", 3},
                     {"runs-2026-07-29.ndjson", "/s/.index.d/runs-2026-07-29.ndjson", 1}};
  report.entries_added = 4;
  report.files_read = 1;
  report.unreadable = {{"/s/p/bad\x1b[2J.jsonl", "Is a directory (os error 21)"}};
  return report;
}

TEST(ReindexReportText, CountsArePluralizedAndTextIsFiltered) {
  struct Case {
    const char* name;
    ReindexReport report;
    std::string text;
  };
  // Its counts mirror the full report: two files with one entry and one segment here, against one
  // file with several of the others there. Together they show that each noun follows its own
  // count; zero takes the plural.
  ReindexReport one;
  one.segments = {{"runs-2026-07-29.ndjson", "/s/.index.d/runs-2026-07-29.ndjson", 1}};
  one.entries_added = 1;
  one.files_read = 2;
  const Case cases[] = {
      {"empty", ReindexReport{}, "reindexed 0 session files: added 0 entries to 0 segments\n"},
      {"one entry", one,
       "reindexed 2 session files: added 1 entry to 1 segment\n"
       "  runs-2026-07-29.ndjson: 1 added\n"},
      {"full", reindex_full_report(),
       "reindexed 1 session file: added 4 entries to 2 segments\n"
       "  events-2026-07-29.ndjson: 3 added\n"
       "  runs-2026-07-29.ndjson: 1 added\n"
       "  could not read /s/p/bad [2J.jsonl: Is a directory (os error 21)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_reindex_report(c.report), c.text);
  }
}

TEST(ReindexReportJson, KeysInDocumentOrder) {
  const auto text =
      render_report(reindex_report_forms(reindex_full_report()), EmitFormat::compact_json);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"segments\":[{\"segment\":\"events-2026-07-29.ndjson\",\"path\":\"/s/.index.d/"
            "events-2026-07-29.ndjson\",\"added\":3},{\"segment\":\"runs-2026-07-29.ndjson\","
            "\"path\":\"/s/.index.d/runs-2026-07-29.ndjson\",\"added\":1}],\"entries_added\":4,"
            "\"files_read\":1,\"unreadable\":[{\"path\":\"/s/p/bad\\u001b[2J.jsonl\",\"error\":"
            "\"Is a directory (os error 21)\"}]}\n");
  // Empty lists are still written as [], so readers find every top-level key.
  const auto empty = render_report(reindex_report_forms(ReindexReport{}), EmitFormat::pretty_json);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty,
            "{\n  \"segments\": [],\n  \"entries_added\": 0,\n  \"files_read\": 0,\n"
            "  \"unreadable\": []\n}\n");
}

}  // namespace
}  // namespace tallyforge::domain
