/*
 * Checks the exact text of the history reports: the show document, the session list, the pointers
 * report and the watch envelopes. Normalized runs and incomplete runs pass through a document that
 * appends to a caller's string, whereas session rows and pointers are first built into report
 * forms and then rendered in one go. Most expectations compare whole strings, so key order, nulls,
 * separators and final newlines are all part of what is fixed. Base records and fixture lines come
 * from the shared history test helpers.
 */
#include "core/domain/history/history_documents.hpp"

#include <gtest/gtest.h>

#include <utility>

#include <nlohmann/json.hpp>

#include "core/domain/report/report_format.hpp"
#include "tests/unit/domain/history/history_test_records.hpp"

namespace tallyforge::domain {
namespace {

using history_test::minimal_run;

// Uses `EXPECT_TRUE` because gtest's `ASSERT_` macros return without a value and so can't be used
// in a function that returns a string. A failed render gives "", which lets the caller's
// comparison fail too instead of reading an absent value.
std::string documents_render(const ReportForms& forms, EmitFormat format) {
  std::expected<std::string, support::JsonError> text = render_report(forms, format);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// The show document in one piece, `out` never emptied.
std::string show_render(const std::vector<SessionEntry>& entries, EmitFormat format) {
  // Declared before the document, which writes into it, so that it also outlives the document. The
  // text is complete only once `finish` has run, which is why `out` is returned after it.
  std::string out;
  SessionEntriesDocument document(out, format);
  for (const SessionEntry& entry : entries) EXPECT_TRUE(document.add(entry));
  EXPECT_TRUE(document.finish());
  return out;
}

SessionRow documents_row() {
  SessionRow row;
  row.id = "fix-20260729T120000Z-42";
  row.name = "fix";
  row.project = "/work/app";
  row.started = "2026-07-29T12:00:00Z";
  row.record_count = 1;
  row.harnesses = {"codex:work", "goose"};
  row.path = "/state/history/app/fix-20260729T120000Z-42.jsonl";
  // Set so that any renderer that began to print these labels would break the exact comparisons
  // below; no expected text contains them.
  row.event_labels = HistoryLabels{{"never", "printed"}};
  return row;
}

TEST(HistoryDocuments, AMinimalRecordHasItsTwentyOneKeysWithNullsAndNullEvents) {
  // The run has no events, and that must come out as `null` and not as an empty array. Other
  // absent values stay as `null` keys too, so a reader finds the same keys in each run. `usage`
  // counts as one of the 21, with its five fields nested inside.
  const std::vector<SessionEntry> entries = {normalize_run(minimal_run(), {})};
  const std::string text = show_render(entries, EmitFormat::compact_json);
  EXPECT_EQ(text, R"([{"schema_version":"1.1","history_id":"0190f5a8-7b1c-7d2e-8f3a-4b5c6d7e8f90",)"
                  R"("session":"fix-bug-20260729T120000Z-4242","name":"fix-bug",)"
                  R"("project":"/home/u/proj","timestamp":"2026-07-29T12:00:00Z",)"
                  R"("harness":"claude-code","harness_id":"claude-code","model":null,)"
                  R"("prompt":"fix the bug","permission_mode":"default","status":"ok",)"
                  R"("exit_code":null,"duration_ms":null,"finished_at":null,"text":null,)"
                  R"("text_source":null,"usage":{"input_tokens":null,"output_tokens":null,)"
                  R"("cache_read_tokens":null,"cache_write_tokens":null,"cost_usd":null},)"
                  R"("session_id":null,"events":null,"failure_kind":null}])"
                  "\n");
  EXPECT_EQ(nlohmann::json::parse(text)[0].size(), 21u);
}

TEST(HistoryDocuments, ShowTextGoesThroughTheRecordViewOfTheSameValues) {
  ActionEvent event;
  event.kind = "message";
  event.output = "on it";
  // The incomplete run is built from its harness, its events so far and its history id. It has no
  // start time to print, so its text view opens with `running` where the finished run shows a
  // timestamp.
  const std::vector<SessionEntry> entries = {
      normalize_run(minimal_run(), {}),
      IncompleteRun{"codex", {event}, history_test::test_id()},
  };
  std::expected<std::vector<nlohmann::json>, support::JsonError> values =
      session_entry_values(entries);
  ASSERT_TRUE(values);
  EXPECT_EQ((*values)[1].at("type"), "incomplete");
  EXPECT_EQ(show_render(entries, EmitFormat::text),
            "2026-07-29T12:00:00Z  [claude-code] ok\n  prompt: fix the bug\n\n"
            "running  [codex]\n  \xE2\x80\xBA on it\n\n");
}

// A printer takes the text out after each piece; the pieces still make the
// one document in every form, the pretty layout's separators and indents
// included, and so does a document of no entry.
TEST(HistoryDocuments, ShowPiecesTakenOutOneByOneMakeTheWholeDocument) {
  ActionEvent event;
  event.kind = "message";
  event.output = "on it";
  const std::vector<SessionEntry> entries = {
      normalize_run(minimal_run(), {event}),
      IncompleteRun{"codex", {event}, history_test::test_id()},
      normalize_run(minimal_run(), {}),
  };
  // Each format runs with three entries and with none, since separators matter only between
  // entries and the empty document has a text of its own.
  for (EmitFormat format : {EmitFormat::pretty_json, EmitFormat::compact_json, EmitFormat::text,
                            EmitFormat::text_explicit}) {
    for (const std::vector<SessionEntry>& list : {entries, std::vector<SessionEntry>{}}) {
      // The last digit of the trace number is the entry count, 3 or 0, and the digits before it
      // are the format's enum value.
      SCOPED_TRACE(static_cast<int>(format) * 10 + static_cast<int>(list.size()));
      std::string out;
      std::string printed;
      SessionEntriesDocument document(out, format);
      // Takes whatever the constructor wrote and leaves `out` empty. The document must therefore
      // track by itself whether an entry has gone before, and can't look at `out` to decide on a
      // separator.
      printed += std::exchange(out, {});
      for (const SessionEntry& entry : list) {
        ASSERT_TRUE(document.add(entry));
        printed += std::exchange(out, {});
      }
      ASSERT_TRUE(document.finish());
      // What `finish` wrote is still in `out`, so it is added to the pieces already taken before
      // comparing with the uninterrupted render.
      EXPECT_EQ(printed + out, show_render(list, format));
    }
  }
  EXPECT_EQ(show_render({}, EmitFormat::pretty_json), "[]\n");
  EXPECT_EQ(show_render({}, EmitFormat::text), "no records\n");
}

TEST(HistoryDocuments, SessionRowsLeaveOutEmptyLabelsAndAFalseRunningFlag) {
  // Two rows that differ only in the optional keys: the plain one must omit `labels` and `running`
  // altogether, while the other places `labels` right after `name` and `running` last.
  SessionRow running = documents_row();
  running.running = true;
  running.labels = {{"team", "core"}};
  const std::vector<SessionRow> rows = {documents_row(), running};
  EXPECT_EQ(
      documents_render(session_rows_forms(rows), EmitFormat::compact_json),
      R"([{"id":"fix-20260729T120000Z-42","name":"fix","project":"/work/app",)"
      R"("started":"2026-07-29T12:00:00Z","record_count":1,"harnesses":["codex:work","goose"],)"
      R"("path":"/state/history/app/fix-20260729T120000Z-42.jsonl"},)"
      R"({"id":"fix-20260729T120000Z-42","name":"fix","labels":{"team":"core"},)"
      R"("project":"/work/app","started":"2026-07-29T12:00:00Z","record_count":1,)"
      R"("harnesses":["codex:work","goose"],)"
      R"("path":"/state/history/app/fix-20260729T120000Z-42.jsonl","running":true}])"
      "\n");
  EXPECT_EQ(documents_render(session_rows_forms({}), EmitFormat::pretty_json), "[]\n");
}

TEST(HistoryDocuments, SessionRowTextView) {
  SessionRow two = documents_row();
  two.record_count = 2;
  two.running = true;
  // Gaps in a row still print something: an empty start becomes `?` and an empty harness list `-`.
  // The count takes the singular only at 1, so zero reads "0 runs".
  SessionRow unknown = documents_row();
  unknown.started = "";
  unknown.record_count = 0;
  unknown.harnesses = {};
  // Control characters would disturb the terminal or the layout, so each becomes one space: the
  // tab gives "a b", and the escape byte leaves " [31m" behind as plain text.
  SessionRow control = documents_row();
  control.name = "a\tb";
  control.project = "/w/\x1b[31m";

  const struct {
    const char* name;
    std::vector<SessionRow> rows;
    std::string text;
  } cases[] = {
      {"none", {}, "no history sessions\n"},
      {"one run",
       {documents_row()},
       "2026-07-29T12:00:00Z  fix  (1 run, codex:work, goose)\n"
       "  id: fix-20260729T120000Z-42\n  project: /work/app\n"},
      {"two runs, running",
       {two},
       "2026-07-29T12:00:00Z  fix  (2 runs, codex:work, goose) \xC2\xB7 running\n"
       "  id: fix-20260729T120000Z-42\n  project: /work/app\n"},
      {"no start, no harness",
       {unknown},
       "?  fix  (0 runs, -)\n  id: fix-20260729T120000Z-42\n  project: /work/app\n"},
      {"control characters",
       {control},
       "2026-07-29T12:00:00Z  a b  (1 run, codex:work, goose)\n"
       "  id: fix-20260729T120000Z-42\n  project: /w/ [31m\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_session_rows(c.rows), c.text);
  }
}

TEST(HistoryDocuments, PointersReportAndItsTextView) {
  // The keys stand in the order the report writes them, because this same string is reused below
  // as the expected JSON of the parsed pointer.
  const std::string line =
      R"({"schema_version":"1.0","history_id":"0190f5a0-1c2d-7e3f-8a4b-5c6d7e8f9a0b",)"
      R"("history_dir":"/state/history","history_project":"my-app",)"
      R"("history_session":"fix-20260729T120000Z-42",)"
      R"("history_file":"/state/history/my-app/fix-20260729T120000Z-42.jsonl",)"
      R"("name":"fix","project":"/work/my-app","harness":"codex","variant":"work",)"
      R"("harness_id":"codex:work","started":"2026-07-29T12:00:00Z"})";
  // The second member counts the lines that didn't parse. It is set by hand here, so the wording
  // for one skipped line can be checked against the plural for two; at zero the skipped line is
  // left out of the text view.
  const PointersReport one{{*parse_pointer_line(line)}, 1};
  EXPECT_EQ(render_pointers_report(one),
            "2026-07-29T12:00:00Z  [codex:work] fix\n"
            "  history_id: 0190f5a0-1c2d-7e3f-8a4b-5c6d7e8f9a0b\n"
            "  file: /state/history/my-app/fix-20260729T120000Z-42.jsonl\n"
            "skipped 1 line that was not a pointer\n");
  EXPECT_EQ(render_pointers_report(PointersReport{{}, 2}),
            "no pointers\nskipped 2 lines that were not a pointer\n");
  EXPECT_EQ(render_pointers_report(PointersReport{}), "no pointers\n");
  EXPECT_EQ(documents_render(pointers_report_forms(one), EmitFormat::compact_json),
            R"({"pointers":[)" + line + R"(],"skipped":1})" + "\n");
  // Unlike the text view, the JSON form keeps both keys when there is nothing to report, so a
  // reader can rely on them.
  EXPECT_EQ(documents_render(pointers_report_forms(PointersReport{}), EmitFormat::pretty_json),
            "{\n  \"pointers\": [],\n  \"skipped\": 0\n}\n");
}

TEST(HistoryDocuments, WatchEnvelopesAreOneLineEach) {
  HistoryRunRecord run = minimal_run();
  // A real line break in the value must leave as the two characters `\n`, or one record would
  // spread over two lines of the watch stream. The search for a newline also shows that the
  // envelope has no closing one of its own.
  run.text = "two\nlines";
  const std::expected<std::string, support::JsonError> record =
      watch_record_text(normalize_run(run, {}));
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->starts_with(R"({"type":"record","record":{"schema_version":"1.1",)"));
  EXPECT_NE(record->find(R"("text":"two\nlines")"), std::string::npos);
  EXPECT_EQ(record->find('\n'), std::string::npos);

  const nlohmann::json event_line =
      nlohmann::json::parse(history_test::fixture_line("event_line.jsonl"));
  std::expected<HistoryEventLine, std::string> line = history_event_line_from_value(event_line);
  ASSERT_TRUE(line) << line.error();
  // The expected envelope is made from the stored line: its `type` moves to the outer object, the
  // other keys go unchanged under `line`, and one more brace closes the whole.
  std::string expected = history_test::fixture_line("event_line.jsonl");
  // The cut is made by length without a look at the content, so the fixture must begin with
  // exactly this prefix.
  expected.replace(0, std::string_view(R"({"type":"event",)").size(),
                   R"({"type":"event","line":{)");
  EXPECT_EQ(watch_event_text(*line).value(), expected + "}");
}

}  // namespace
}  // namespace tallyforge::domain
