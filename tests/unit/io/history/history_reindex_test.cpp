/*
 * Runs reindex_store over small session stores, some typed out by hand and one filled by the real
 * history writers, and compares the report and the `.index.d` segments with what the session lines
 * should yield. The fixture holds the store, a private TMPDIR beside it and the list of warnings.
 * A test puts its session files and any existing segments on disk first, runs a pass, then reads
 * the segments back. The reindex() helper expects success and an emptied scratch directory, so the
 * test of failures calls reindex_store itself.
 */
#include "core/io/history/history_reindex.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/domain/history/history_line.hpp"
#include "core/io/history/history_store.hpp"
#include "core/support/fs.hpp"
#include "core/support/uuid.hpp"
#include "tests/unit/domain/history/history_test_records.hpp"
#include "tests/unit/temp_dir.hpp"

namespace tallyforge::io {
namespace {

namespace fs = std::filesystem;
using domain::HistoryId;

// 2026-07-29T00:00:00Z in milliseconds.
constexpr std::uint64_t k_reindex_day_millis = 1785283200000;

// The tag is the first of the ten bytes that follow the time, so two ids of the same millisecond
// stay distinct as long as their tags differ.
HistoryId reindex_v7_id(std::uint64_t millis, std::uint8_t tag) {
  return HistoryId{support::uuid_v7(millis, {tag, 2, 3, 4, 5, 6, 7, 8, 9, 10})};
}

// The line ends in a newline because reindex skips an unterminated one. The default timestamp lies
// on the same day as k_reindex_day_millis; tests that care which source gives the day pass their
// own.
std::string reindex_run_line(const HistoryId& id,
                             const std::string& timestamp = "2026-07-29T12:00:00Z") {
  domain::HistoryRunRecord run = domain::history_test::minimal_run();
  run.history_id = id;
  run.timestamp = timestamp;
  run.labels = {{"team", "core"}};
  return domain::history_line_text(domain::HistoryLine(run)) + "\n";
}

// An event is identified by its run id together with its index, so both are parameters while the
// rest is fixed. The line sets no labels, unlike the run line above.
std::string reindex_event_line(const HistoryId& run_id, std::uint64_t index) {
  domain::HistoryEventLine line;
  line.schema_version = "1.1";
  line.run_id = run_id;
  line.harness = "claude-code";
  line.event.kind = "tool_call";
  line.event.name = "shell";
  line.event.index = index;
  return domain::history_line_text(domain::HistoryLine(line)) + "\n";
}

// The lines of every segment, each segment's sorted: reindex appends in key
// order, the writers in the order runs finished.
std::map<std::string, std::vector<std::string>> reindex_segment_lines(const fs::path& store) {
  // Keyed by file name, so comparing two of these maps checks both which segments exist and what
  // each one holds.
  std::map<std::string, std::vector<std::string>> segments;
  for (const auto& entry : fs::directory_iterator(store / ".index.d")) {
    const std::string text = support::read_file(entry.path().string()).value();
    std::vector<std::string>& lines = segments[entry.path().filename().string()];
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      // At the last line without a newline, end is npos and the count is huge; substr cuts it to
      // what remains, so a torn tail is still collected rather than lost.
      lines.push_back(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    std::sort(lines.begin(), lines.end());
  }
  return segments;
}

// Gives events with indexes 0 to events - 1. The list is engaged first, so a count of zero means
// an empty list and not an absent one.
domain::HarnessResult reindex_outcome(std::uint64_t events) {
  domain::HarnessResult result;
  result.harness = "claude-code";
  result.harness_id = "claude-code";
  result.status = domain::Status::ok;
  result.exit_code = 0;
  result.duration_ms = 1200;
  result.text = "done";
  result.events.emplace();
  for (std::uint64_t i = 0; i < events; ++i) {
    domain::ActionEvent event;
    event.kind = "tool_call";
    event.name = "shell";
    event.index = i;
    result.events->push_back(event);
  }
  return result;
}

// TMPDIR is redirected for each test so that the scratch directory of a pass lands in m_tmp, where
// a leftover can be seen. The variable belongs to the whole process, which is why TearDown has to
// put the old state back.
class HistoryReindexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmpdir = std::getenv("TMPDIR");
    // An unset variable leaves the optional empty, which TearDown turns into unsetenv instead of
    // setting an empty string.
    if (tmpdir != nullptr) m_saved_tmpdir = tmpdir;
    fs::create_directories(m_tmp);
    ::setenv("TMPDIR", m_tmp.c_str(), 1);
  }
  void TearDown() override {
    if (m_saved_tmpdir) {
      ::setenv("TMPDIR", m_saved_tmpdir->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // Uses EXPECT because ASSERT returns void and cannot stand in a function with a result. After a
  // failure the caller gets an empty report, so a test has to guard front() or an index itself.
  domain::ReindexReport reindex() {
    auto report = reindex_store(m_store, m_warning);
    EXPECT_TRUE(report) << (report ? "" : report.error().message());
    EXPECT_TRUE(fs::is_empty(m_tmp)) << "the scratch directory was left behind";
    return report ? *report : domain::ReindexReport{};
  }

  // Makes the project directory and writes one session file in it, returning its path. The path
  // given to m_temp.write is relative to the temp root, so its "store/" must stay in step with
  // m_store.
  fs::path session(const std::string& project, const std::string& name, const std::string& text) {
    fs::create_directories(m_store / project);
    return m_temp.write("store/" + project + "/" + name, text);
  }

  // Members are initialised in this order: m_temp has to come before the two paths built from it.
  test_support::TempDir m_temp{"tallyforge-reindex"};
  fs::path m_store = m_temp / "store";
  fs::path m_tmp = m_temp / "tmp";
  std::optional<std::string> m_saved_tmpdir;
  std::vector<std::string> m_warnings;
  // The callback stores a copy of the text, since a string_view does not keep its characters
  // alive.
  UnmigratedWarning m_warning{[this](std::string_view text) { m_warnings.emplace_back(text); }};
};

TEST_F(HistoryReindexTest, RebuildsADeletedIndexAsTheWritersMadeIt) {
  for (const std::string project : {"app", "lib"}) {
    fs::create_directories(m_temp / project);
    auto opened =
        open_history_session(m_store, m_temp / project, "fix the bug", {{"team", "core"}});
    ASSERT_TRUE(opened) << opened.error().text();
    HistorySession& session = **opened;
    const HistoryId live = begin_history_run(session, "claude-code");
    // Event 0 is written while the run is still open. The outcome appended next holds events 0 to
    // 2 and is passed with {0}; the entry count below has event 0 once.
    ASSERT_TRUE(
        append_history_event(session, live, "claude-code", reindex_outcome(1).events->front())
            .line_written);
    ASSERT_FALSE(append_history_run(session, live, domain::PermissionMode::default_, std::nullopt,
                                    "fix the bug", reindex_outcome(3), {0})
                     .error);
    const HistoryId second = begin_history_run(session, "claude-code");
    ASSERT_FALSE(append_history_run(session, second, domain::PermissionMode::default_, "opus",
                                    "fix the bug", reindex_outcome(2), {})
                     .error);
  }
  // Taken before the index is deleted, as the reference for the rebuild. Without the check that it
  // holds something, two empty maps would compare equal and prove nothing.
  const auto written = reindex_segment_lines(m_store);
  ASSERT_FALSE(written.empty());
  fs::remove_all(m_store / ".index.d");

  const domain::ReindexReport first = reindex();
  EXPECT_EQ(reindex_segment_lines(m_store), written);
  EXPECT_EQ(first.files_read, 2U);
  // For each of the two projects: 3 events of the first run, 2 of the second and 2 run entries, so
  // 7 each and 14 in all.
  EXPECT_EQ(first.entries_added, 2U * (3 + 2 + 2));
  ASSERT_FALSE(first.segments.empty());
  // Segments are reported with events before runs. The test does not fix the day the ids fall on,
  // so only the prefixes are compared.
  EXPECT_TRUE(first.segments.front().segment.starts_with("events-"));
  EXPECT_TRUE(first.segments.back().segment.starts_with("runs-"));
  EXPECT_TRUE(first.unreadable.empty());

  // A second pass still reads both session files but finds each identity already in its segment,
  // so it adds nothing and reports no segment.
  const domain::ReindexReport second = reindex();
  EXPECT_TRUE(second.segments.empty());
  EXPECT_EQ(second.entries_added, 0U);
  EXPECT_EQ(second.files_read, first.files_read);
  EXPECT_EQ(reindex_segment_lines(m_store), written);
}

// The segment's own lines win by identity alone, a cut-short segment is
// repaired before its first append, one that receives nothing keeps its
// bytes, and an unterminated session line is not indexed.
TEST_F(HistoryReindexTest, AppendsOnlyTheIdentitiesASegmentLacks) {
  const HistoryId held = reindex_v7_id(k_reindex_day_millis + 1000, 1);
  const HistoryId missing = reindex_v7_id(k_reindex_day_millis + 2000, 2);
  const HistoryId unterminated = reindex_v7_id(k_reindex_day_millis + 3000, 3);
  const std::string event = reindex_event_line(held, 0);
  const std::string held_run = reindex_run_line(held);
  const std::string missing_run = reindex_run_line(missing);
  std::string torn = reindex_run_line(unterminated);
  // Dropping just the newline leaves complete JSON, so the missing terminator is the sole reason
  // to skip this line.
  torn.pop_back();
  session("p", "s-20260729T120000Z-1.jsonl", event + held_run + missing_run + torn);

  fs::create_directories(m_store / ".index.d");
  // Shares only the history id with the run in the session file; path, harness and locator all
  // differ. A comparison of anything beyond the identity would add a second entry for this run.
  const std::string held_entry =
      "{\"kind\":\"run\",\"schema_version\":\"1.0\",\"history_id\":\"" +
      domain::fmt_history_id(held) +
      "\",\"session_path\":\"q/x.jsonl\",\"session\":\"x\",\"name\":\"x\","
      "\"project_slug\":\"q\",\"harness_id\":\"codex\",\"recorded_at\":\"2026-07-29T00:00:00Z\","
      "\"offset\":999,\"length\":5}";
  const std::string events_before =
      "{\"kind\":\"event\",\"schema_version\":\"1.0\",\"run_id\":\"" +
      domain::fmt_history_id(held) +
      "\",\"event_index\":0,\"session_path\":\"q/x.jsonl\",\"project_slug\":\"q\","
      "\"harness_id\":\"codex\",\"labels\":{\"other\":\"labels\"}}\n";
  // A line cut short by a killed writer ends the runs segment.
  const std::string runs_before = held_entry + "\n{\"kind\":\"run\",\"sche";
  m_temp.write("store/.index.d/runs-2026-07-29.ndjson", runs_before);
  m_temp.write("store/.index.d/events-2026-07-29.ndjson", events_before);

  const domain::ReindexReport report = reindex();
  // The events segment received nothing, so it is absent from the report as well as unchanged on
  // disk.
  ASSERT_EQ(report.segments.size(), 1U);
  EXPECT_EQ(report.segments[0].segment, "runs-2026-07-29.ndjson");
  EXPECT_EQ(report.segments[0].path, (m_store / ".index.d/runs-2026-07-29.ndjson").string());
  EXPECT_EQ(report.segments[0].added, 1U);
  EXPECT_EQ(report.files_read, 1U);
  EXPECT_EQ(support::read_file((m_store / ".index.d/events-2026-07-29.ndjson").string()).value(),
            events_before);

  const std::string runs =
      support::read_file((m_store / ".index.d/runs-2026-07-29.ndjson").string()).value();
  // The torn fragment stays where it is and gets a newline after it. Otherwise the new entry would
  // be glued to the fragment and neither could be parsed.
  ASSERT_TRUE(runs.starts_with(runs_before + "\n")) << runs;
  auto appended = domain::deserialize_index_entry(runs.substr(runs_before.size() + 1));
  ASSERT_TRUE(appended) << runs;
  const auto& entry = std::get<domain::RunIndexEntry>(*appended);
  EXPECT_EQ(entry.history_id, missing);
  EXPECT_EQ(entry.session_path.text(), "p/s-20260729T120000Z-1.jsonl");
  EXPECT_EQ(entry.session, "s-20260729T120000Z-1");
  EXPECT_EQ(entry.project_slug, "p");
  EXPECT_EQ(entry.labels, (domain::HistoryLabels{{"team", "core"}}));
  // The offset counts the bytes of the two lines before it in the session file, and the length
  // includes the line's own newline.
  EXPECT_EQ(entry.locator,
            (domain::LineLocator{event.size() + held_run.size(), missing_run.size()}));
}

// Without a version 7 id, a run takes its session id's day, else its own
// timestamp's; an event takes the session id's day, else the file's first
// run's, else it is not indexed.
TEST_F(HistoryReindexTest, DaysComeFromTheIdThenTheSessionThenTheTimestamp) {
  const HistoryId v4_run = *domain::parse_history_id("0190f5a8-7b1c-4d2e-8f3a-4b5c6d7e8f90");
  const HistoryId v4_other = *domain::parse_history_id("0190f5a8-7b1c-4d2e-8f3a-4b5c6d7e8f91");
  const HistoryId v1_run = *domain::parse_history_id("0190f5a8-7b1c-1d2e-8f3a-4b5c6d7e8f92");
  // The event stands before the run whose day it needs, so its day cannot be settled until the run
  // further down has been read. Both end up on 2026-03-01.
  session("p", "notes.jsonl",
          reindex_event_line(v4_run, 0) + reindex_run_line(v4_run, "2026-03-01T10:00:00Z"));
  // Neither the file name nor a run gives a day, so this event is dropped. The file still counts
  // as read, which makes 3 files but only 3 entries out of 4 lines.
  session("p", "loose.jsonl", reindex_event_line(v4_other, 0));
  // The session id says May 1 and the timestamp March 2; the session id wins.
  session("p", "s-20260501T000000Z-7.jsonl", reindex_run_line(v1_run, "2026-03-02T10:00:00Z"));

  const domain::ReindexReport report = reindex();
  std::vector<std::string> names;
  for (const auto& segment : report.segments) names.push_back(segment.segment);
  EXPECT_EQ(names, (std::vector<std::string>{"events-2026-03-01.ndjson", "runs-2026-03-01.ndjson",
                                             "runs-2026-05-01.ndjson"}));
  EXPECT_EQ(report.entries_added, 3U);
  EXPECT_EQ(report.files_read, 3U);
}

// A session file is "<stem>.jsonl" with a non-empty stem, the last dot
// deciding. What stands at such a name and cannot be read (a directory, a
// FIFO, a link the store does not follow) and a project directory that
// cannot be used are listed with their error, not fatal, and the report is
// the only place that says so: nothing goes to standard error.
TEST_F(HistoryReindexTest, PicksSessionFilesByNameAndListsUnreadableOnes) {
  // The same run goes into every file, so a wrongly accepted file would not raise entries_added.
  // The count of files read is what shows that only `a.b.jsonl` was taken.
  const std::string run = reindex_run_line(reindex_v7_id(k_reindex_day_millis, 1));
  session("p", ".jsonl", run);
  session("p", "s.JSONL", run);
  const fs::path kept = session("p", "a.b.jsonl", run);
  fs::create_directories(m_store / "p" / "dir.jsonl");
  // Opening a FIFO for reading normally blocks until a writer appears, so a pass that did so here
  // would hang.
  ASSERT_EQ(::mkfifo((m_store / "p" / "fifo.jsonl").c_str(), 0600), 0);
  // The link leads to a readable session file inside the store and is refused all the same.
  fs::create_symlink(kept, m_store / "p" / "link.jsonl");
  session("q", "s-20260729T120000Z-2.jsonl", run);
  // The file in this project is fine by name and content; the mode of its directory alone keeps it
  // out, and the directory is listed in its place.
  fs::permissions(m_store / "q", static_cast<fs::perms>(0777));

  ::testing::internal::CaptureStderr();
  const domain::ReindexReport report = reindex();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(report.files_read, 1U);
  EXPECT_EQ(report.entries_added, 1U);
  const auto in_p = [&](const char* name) { return (m_store / "p" / name).string(); };
  // The vectors are compared element by element, so the order by path matters too: the three names
  // in `p`, then `q`.
  EXPECT_EQ(report.unreadable,
            (std::vector<domain::UnreadableFile>{
                {in_p("dir.jsonl"), "it is a directory"},
                {in_p("fifo.jsonl"), "it is a FIFO"},
                {in_p("link.jsonl"), "it is a symbolic link"},
                {(m_store / "q").string(),
                 "refusing the history directory " + (m_store / "q").string() +
                     ": group or others may write to it (mode 0777); fix it "
                     "and the rest of " +
                     m_store.string() + " with `chmod -R go-w " + m_store.string() + "`"}}));
  const std::string runs =
      support::read_file((m_store / ".index.d/runs-2026-07-29.ndjson").string()).value();
  EXPECT_NE(runs.find("\"session_path\":\"p/a.b.jsonl\""), std::string::npos) << runs;
}

// The same run in two projects is one identity: one line, the one whose
// text sorts first.
TEST_F(HistoryReindexTest, ACopiedSessionFileAddsOneLine) {
  const std::string run = reindex_run_line(reindex_v7_id(k_reindex_day_millis, 1));
  session("b", "s-20260729T120000Z-1.jsonl", run);
  session("a", "s-20260729T120000Z-1.jsonl", run);

  const domain::ReindexReport report = reindex();
  EXPECT_EQ(report.entries_added, 1U);
  EXPECT_EQ(report.files_read, 2U);
  const std::string runs =
      support::read_file((m_store / ".index.d/runs-2026-07-29.ndjson").string()).value();
  EXPECT_NE(runs.find("\"session_path\":\"a/"), std::string::npos) << runs;
}

// Both files hold an old line without a type, and `a` also has an empty line, an array and an
// unknown type. Still one warning comes out, naming the file in `a` although `b` was written
// first.
TEST_F(HistoryReindexTest, UnmigratedLinesWarnOnceNamingTheFirstFile) {
  const std::string legacy = "{\"prompt\":\"old\",\"harness\":\"claude-code\"}\n";
  session("b", "s2.jsonl", legacy);
  const fs::path first = session("a", "s1.jsonl", legacy + "\n[1,2]\n{\"type\":\"other\"}\n");

  reindex();
  EXPECT_EQ(m_warnings,
            std::vector<std::string>{"skipped unmigrated history lines in `" + first.string() +
                                     "`; run `tallyforge history migrate`"});
}

// More (kind, day) pairs than open spill files: the early ones are closed
// and reopened for appending, losing nothing.
TEST_F(HistoryReindexTest, SpillFilesReopenedAfterTheLimitKeepEveryLine) {
  std::string text;
  for (std::uint64_t day = 0; day < 65; ++day) {
    text += reindex_run_line(reindex_v7_id(k_reindex_day_millis + day * 86400000, 1));
  }
  text += reindex_run_line(reindex_v7_id(k_reindex_day_millis + 5000, 2));
  session("p", "s-20260729T120000Z-1.jsonl", text);

  const domain::ReindexReport report = reindex();
  EXPECT_EQ(report.segments.size(), 65U);
  EXPECT_EQ(report.entries_added, 66U);
  ASSERT_FALSE(report.segments.empty());
  EXPECT_EQ(report.segments.front().segment, "runs-2026-07-29.ndjson");
  EXPECT_EQ(report.segments.front().added, 2U);
}

// SetUp makes only the temp root, so the store does not exist here. A pass must neither fail on
// that nor create the directory.
TEST_F(HistoryReindexTest, AMissingStoreGivesAnEmptyReport) {
  EXPECT_EQ(reindex(), domain::ReindexReport{});
  EXPECT_FALSE(fs::exists(m_store));
}

// Each of the two failures has to name the path at fault: the index directory in the first, the
// temp root in the second.
TEST_F(HistoryReindexTest, FailuresNameWhereTheyHappened) {
  session("p", "s-20260729T120000Z-1.jsonl",
          reindex_run_line(reindex_v7_id(k_reindex_day_millis, 1)));
  // Others may write to the index directory: it is refused before anything
  // in it is read or appended to.
  fs::create_directories(m_store / ".index.d");
  fs::permissions(m_store / ".index.d", static_cast<fs::perms>(0777));
  auto blocked = reindex_store(m_store, m_warning);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(),
            "could not access history under `" + m_store.string() +
                "`: refusing the history directory " + (m_store / ".index.d").string() +
                ": group or others may write to it (mode 0777); fix "
                "it and the rest of " +
                m_store.string() + " with `chmod -R go-w " + m_store.string() + "`");
  EXPECT_TRUE(fs::is_empty(m_tmp));
  // fs::remove takes a directory only when it is empty, so this also fails if the refused pass
  // left something inside. With the directory gone, the next pass cannot stop at the same refusal.
  fs::remove(m_store / ".index.d");

  // The temp root is a file: no scratch directory.
  const fs::path file_root = m_temp.write("tmpfile", "");
  ::setenv("TMPDIR", file_root.c_str(), 1);
  auto no_scratch = reindex_store(m_store, m_warning);
  ASSERT_FALSE(no_scratch);
  EXPECT_EQ(no_scratch.error().message(), "could not access history under `" + file_root.string() +
                                              "`: Not a directory (os error 20)");
}

}  // namespace
}  // namespace tallyforge::io
