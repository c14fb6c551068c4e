/*
 * Checks the history readers against files written byte by byte into a temporary directory: index
 * segments, session files, both legacy indexes and the listing of projects. Most tests pass a
 * callback that collects what a scan hands out and compare it with the expected lines, offsets or
 * error text. Much of the input is deliberately damaged, to fix which faults are passed over,
 * which give an empty result and which fail the call. The lines themselves come from shared
 * fixtures, with single fields replaced where a case needs it.
 */
#include "core/io/history/history_readers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/domain/history/history_test_records.hpp"
#include "tests/unit/io/history/history_read_fixture.hpp"
#include "tests/unit/temp_dir.hpp"

namespace tallyforge::io {
namespace {

namespace fs = std::filesystem;
using domain::HistoryLine;
using domain::LineLocator;
using domain::history_test::fixture_line;

// A second valid id, for a run line that is present in a file but is not the one looked for.
constexpr const char* k_other_id = "0190f5a8-7b1c-7d2e-8f3a-4b5c6d7e8f91";

// Changes the first occurrence only. `from` must occur in the text: if it does not, find returns
// npos and replace throws std::out_of_range, so a fixture that no longer fits stops the test
// instead of going through unchanged.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

// Returns the line without a newline, so callers decide how it ends, which several tests depend
// on.
std::string run_line(const char* id = domain::history_test::k_id_text) {
  return replaced(fixture_line("run_line_minimal.jsonl"), domain::history_test::k_id_text, id);
}

std::string event_line() { return fixture_line("event_line.jsonl"); }

// Dereferences the parse result unchecked, so it is only for text known to be a valid id.
domain::HistoryId id(const char* text) { return *domain::parse_history_id(text); }

// Takes an optional so that the result of read_line_at and an element of a line vector can both be
// passed. An empty optional or an event line gives false.
bool is_run(const std::optional<HistoryLine>& line, const char* history_id) {
  const auto* run = line ? std::get_if<domain::HistoryRunRecord>(&*line) : nullptr;
  return run != nullptr && run->history_id == id(history_id);
}

std::string display(const fs::path& path) { return path.string(); }

class HistoryReadersTest : public ::testing::Test {
 protected:
  test_support::TempDir m_temp{"tallyforge-history-readers"};
};

// A store without .index.d gives an empty list, not an error. Of the eight names, four are
// refused: a day that does not exist (02-30), a two-digit year, the wrong extension and an
// unrelated file. On the same day the runs segment comes before the events segment.
TEST_F(HistoryReadersTest, SegmentsAreRecognisedByNameAndOrderedByDayThenKind) {
  EXPECT_EQ(list_segments(m_temp.path()).value(), std::vector<SegmentFile>());

  fs::create_directory(m_temp / ".index.d");
  for (const char* name :
       {"runs-2026-07-30.ndjson", "events-2026-07-29.ndjson", "runs-2026-07-29.ndjson",
        "runs-2026-02-30.ndjson", "runs-26-07-29.ndjson", "runs-2026-07-29.json", "notes.txt",
        "events-2026-07-28.ndjson"}) {
    m_temp.write(std::string(".index.d/") + name, "");
  }
  std::vector<std::string> names;
  Result<std::vector<SegmentFile>> segments = list_segments(m_temp.path());
  ASSERT_TRUE(segments);
  for (const SegmentFile& segment : *segments) {
    names.push_back(segment.path.filename().string());
    // Building the path again from the parsed kind and day must give the file that was listed.
    EXPECT_EQ(segment.path, segment_path(m_temp.path(), segment.kind, segment.day));
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"events-2026-07-28.ndjson", "runs-2026-07-29.ndjson",
                                      "events-2026-07-29.ndjson", "runs-2026-07-30.ndjson"}));
}

TEST_F(HistoryReadersTest, FailedAccessNamesThePathAndTheSystemError) {
  const fs::path store = m_temp / "store";
  fs::create_directory(store);
  fs::create_directory(store / ".index.d");
  // In mode 0757 the group may not write but others may, which is enough for the refusal. The mode
  // is set explicitly because create_directory is subject to the umask.
  fs::permissions(store / ".index.d", static_cast<fs::perms>(0757));
  EXPECT_EQ(list_segments(store).error().message(),
            "could not access history under `" + display(store) +
                "`: refusing the history directory " + display(store / ".index.d") +
                ": group or others may write to it (mode 0757); fix it and the rest of " +
                display(store) + " with `chmod -R go-w " + display(store) + "`");

  // What is no directory or no regular file is passed over, not read.
  fs::remove(store / ".index.d");
  m_temp.write("store/.index.d", "not a directory");
  EXPECT_EQ(list_segments(store).value(), std::vector<SegmentFile>());
  // A directory that bears a segment's name is reported like a missing file, with file_found
  // false, and not as an error.
  fs::create_directory(m_temp / "runs-2026-07-29.ndjson");
  auto visit = [](std::string_view, std::uint64_t) { return ScanStep::go_on; };
  EXPECT_FALSE(scan_index_file(m_temp / "runs-2026-07-29.ndjson", 0, visit).value().file_found);
  // Unlike list_segments and scan_index_file, read_dir_entries treats a missing path as an error.
  EXPECT_EQ(read_dir_entries(m_temp / "missing").error().message(),
            "could not access history under `" + display(m_temp / "missing") +
                "`: No such file or directory (os error 2)");
}

TEST_F(HistoryReadersTest, IndexScansTakeCompleteLinesOnlyAndReportWhereTheyEnded) {
  const std::string first = "{\"a\":1}\n";
  // The first line takes 8 bytes with its newline, the blank one 4 and the third 8, so the ends
  // are 8 and 20. The blank line is not handed out but still counts in the offsets. The tail
  // without a newline is left for a later scan.
  const std::string text = first + " \t\r\n" + "{\"b\":2}\n" + "{\"unterminated";
  const fs::path file = m_temp.write("runs-2026-07-29.ndjson", text);
  std::vector<std::string> seen;
  std::vector<std::uint64_t> ends;
  auto collect = [&](std::string_view line, std::uint64_t end) {
    seen.emplace_back(line);
    ends.push_back(end);
    return ScanStep::go_on;
  };
  Result<IndexScan> scan = scan_index_file(file, 0, collect);
  ASSERT_TRUE(scan);
  EXPECT_EQ(seen, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}"}));
  EXPECT_EQ(ends, (std::vector<std::uint64_t>{8, 20}));
  EXPECT_TRUE(scan->file_found);
  EXPECT_EQ(scan->end, 20U);  // before the unterminated line

  seen.clear();
  // Starts at byte 8, behind the first line. Stopping in the callback still counts the line just
  // handed out, so the end is 20 and a scan resumed there would not see it twice.
  scan = scan_index_file(file, first.size(), [&](std::string_view line, std::uint64_t) {
    seen.emplace_back(line);
    return ScanStep::stop;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"{\"b\":2}"}));
  EXPECT_EQ(scan->end, 20U);

  // For a missing file the start offset comes back as the end, so a caller that stores it keeps
  // its position.
  scan = scan_index_file(m_temp / "missing.ndjson", 7, collect);
  ASSERT_TRUE(scan);
  EXPECT_FALSE(scan->file_found);
  EXPECT_EQ(scan->end, 7U);
}

TEST_F(HistoryReadersTest, LinesLongerThanTheBufferAreReadWhole) {
  // Twice the buffer size plus 8 bytes of JSON around it, so the line cannot fit even into two
  // buffers. The short line after it shows that reading continues at the right byte.
  const std::string long_line = "{\"k\":\"" + std::string(k_scan_buffer_size * 2, 'x') + "\"}";
  const fs::path file = m_temp.write("long.ndjson", long_line + "\n{}\n");
  std::vector<std::size_t> sizes;
  ASSERT_TRUE(scan_index_file(file, 0, [&](std::string_view line, std::uint64_t) {
    sizes.push_back(line.size());
    return ScanStep::go_on;
  }));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{long_line.size(), 2}));
}

TEST_F(HistoryReadersTest, LocatorsAreTrustedOnlyWhenTheyFrameOneCompleteLine) {
  const std::string event = event_line() + "\n";
  const std::string run = run_line() + "\n";
  const fs::path file = m_temp.write("s.jsonl", event + run);
  // The run line starts where the event line ends, and the lengths used below include the newline.
  const std::uint64_t run_at = event.size();
  const std::uint64_t total = event.size() + run.size();
  EXPECT_TRUE(
      is_run(read_line_at(file, LineLocator{run_at, run.size()}), domain::history_test::k_id_text));
  EXPECT_TRUE(read_line_at(file, LineLocator{0, event.size()}).has_value());

  // Each locator misses in its own way. "two lines" starts and ends on line borders but has a
  // newline inside. "inside a line" ends correctly and starts one byte late. For "overflowing",
  // offset plus length wraps around to 1 in 64 bits, so a plain comparison of that sum with the
  // file size would let it through.
  const struct {
    const char* name;
    LineLocator locator;
  } absent[] = {
      {"zero length", {run_at, 0}},
      {"past the end", {run_at, run.size() + 1}},
      {"not ending on a newline", {run_at, run.size() - 1}},
      {"two lines", {0, total}},
      {"overflowing", {UINT64_MAX, 2}},
      {"inside a line", {run_at + 1, run.size() - 1}},
  };
  for (const auto& c : absent) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(read_line_at(file, c.locator).has_value());
  }
  EXPECT_FALSE(read_line_at(m_temp / "missing.jsonl", LineLocator{0, 1}).has_value());

  // The same range on a file one byte shorter: the end lies past the file.
  fs::resize_file(file, total - 1);
  // Cutting one byte removes the final newline, so the locator that worked at the top of this test
  // now fails.
  EXPECT_FALSE(read_line_at(file, LineLocator{run_at, run.size()}).has_value());
}

// The locator is only a hint. The four tried are: none, one that frames an event, one that frames
// another run, and one of zero length. Each time the run must be found by scanning past the event,
// the other run and the text that is not JSON.
TEST_F(HistoryReadersTest, FindRunLineScansWhenTheLocatorMisses) {
  const std::string event = event_line() + "\n";
  const std::string other = run_line(k_other_id) + "\n";
  const fs::path file = m_temp.write("s.jsonl", event + other + "not json\n" + run_line() + "\n");
  const domain::HistoryId wanted = id(domain::history_test::k_id_text);
  for (std::optional<LineLocator> locator :
       {std::optional<LineLocator>(), std::optional(LineLocator{0, event.size()}),
        std::optional(LineLocator{event.size(), other.size()}), std::optional(LineLocator{0, 0})}) {
    Result<std::optional<domain::HistoryRunRecord>> found = find_run_line(file, wanted, locator);
    ASSERT_TRUE(found);
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->history_id, wanted);
  }
  // A missing session file is a success without a record, so callers have to check both levels of
  // the result.
  Result<std::optional<domain::HistoryRunRecord>> missing =
      find_run_line(m_temp / "missing.jsonl", wanted, std::nullopt);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST_F(HistoryReadersTest, AnUnterminatedLastLineIsNotYetWrittenForScansOnly) {
  const std::string text = event_line() + "\n" + run_line();
  const fs::path file = m_temp.write("s.jsonl", text);
  // Without a locator find_run_line has to scan, and the scan ignores the last line because its
  // newline is missing. Reading the whole session below does return that same line.
  Result<std::optional<domain::HistoryRunRecord>> found =
      find_run_line(file, id(domain::history_test::k_id_text), std::nullopt);
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->has_value());

  UnmigratedWarning quiet([](std::string_view) {});
  std::vector<HistoryLine> lines = history_read_test::session_lines(file, quiet);
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_TRUE(is_run(lines[1], domain::history_test::k_id_text));
}

// A session file of any size is read one line at a time: a line past the
// limit is passed over with a warning naming it, and the lines after it
// still read; a line that is not UTF-8 fails the file.
TEST_F(HistoryReadersTest, SessionLinesPastTheLimitArePassedOverAndNotUtf8Fails) {
  const std::string run = run_line();
  // With the padding a line is four times as long as the run, while the limit is twice as long.
  // Leading spaces are valid before JSON, so only the length can keep these lines out.
  const std::string padding(run.size() * 3, ' ');
  const fs::path file = m_temp.write(
      "s.jsonl", event_line() + "\n" + padding + run + "\n\n" + run + "\r\n" + padding + run);
  UnmigratedWarning quiet([](std::string_view) {});
  ::testing::internal::CaptureStderr();
  std::vector<HistoryLine> lines = history_read_test::session_lines(file, quiet, run.size() * 2);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_TRUE(is_run(lines[1], domain::history_test::k_id_text));
  const std::string limit = std::to_string(run.size() * 2);
  EXPECT_EQ(err, "tallyforge: warning: passing over line 2 of `" + display(file) +
                     "` in the history store: it is longer than " + limit +
                     " bytes\ntallyforge: warning: passing over line 5 of `" + display(file) +
                     "` in the history store: it is longer than " + limit + " bytes\n");

  // The byte 0xFF occurs nowhere in valid UTF-8. The read fails although the lines before and
  // after it are sound.
  const fs::path broken = m_temp.write("b.jsonl", run + "\n\xff\n" + run + "\n");
  // Calls the reader directly, because the session_lines helper would turn the expected failure
  // into a failed test.
  Result<void> read = read_session_lines(
      support::Fd(::open(broken.c_str(), O_RDONLY | O_CLOEXEC)), broken,
      [](HistoryLine) { return ScanStep::go_on; }, quiet);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "could not access history under `" + display(broken) +
                                        "`: the file is not valid UTF-8");
}

TEST_F(HistoryReadersTest, LegacyLinesWarnOncePerProcessAndOthersAreSkippedSilently) {
  std::vector<std::string> warnings;
  UnmigratedWarning warning([&](std::string_view text) { warnings.emplace_back(text); });
  const std::string legacy = R"({"schema_version":"0.3","session":"s"})";

  // Nothing that is not a legacy line warns: blank lines, text that is not
  // JSON, an unknown "type", a current line that its rules refuse.
  const std::string quiet_text = "  \n\t\r\nnot json\n{\"type\":\"other\"}\n" +
                                 replaced(run_line(), "\"1.1\"", "\"2.0\"") + "\r\n" +
                                 event_line() + "\r\n";
  std::vector<HistoryLine> lines =
      history_read_test::session_lines(m_temp.write("quiet.jsonl", quiet_text), warning);
  // Only the event line is usable. The run line whose version was changed to 2.0 is dropped
  // without a warning, since it has a known type and is not a legacy line.
  EXPECT_EQ(lines.size(), 1U);
  EXPECT_TRUE(warnings.empty());

  // The usable run line is still returned although the legacy line beside it is skipped.
  lines = history_read_test::session_lines(
      m_temp.write("a.jsonl", run_line() + "\n" + legacy + "\n"), warning);
  EXPECT_EQ(lines.size(), 1U);
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_EQ(warnings[0], "skipped unmigrated history lines in `" + display(m_temp / "a.jsonl") +
                             "`; run `tallyforge history migrate`");

  // A second file, and a "type" that is not a string: no second warning.
  history_read_test::session_lines(m_temp.write("b.jsonl", legacy + "\n{\"type\":1}\n"), warning);
  EXPECT_EQ(warnings.size(), 1U);

  // The flag is a second result beside the empty optional: it tells a legacy line from one that is
  // merely unusable. It is reset before the next call, since a value left at true would make that
  // check pass by itself. An array is valid JSON but no object, and counts as unmigrated too.
  bool unmigrated = false;
  EXPECT_FALSE(classify_history_line("{\"type\":1}", unmigrated));
  EXPECT_TRUE(unmigrated);
  unmigrated = false;
  EXPECT_FALSE(classify_history_line("[1,2]", unmigrated));
  EXPECT_TRUE(unmigrated);
}

TEST_F(HistoryReadersTest, LegacyIndexEntriesAreReadAndThoseInsideTheSegmentDirectoryRefused) {
  // Records in the legacy run index carry no "type" key, so it is taken out of the current run
  // line.
  const std::string record = replaced(run_line(), "{\"type\":\"run\",", "{");
  std::string nul_entry = R"({"session_path":"p/s\u0000x.jsonl","record":)" + record + "}";
  const std::string text = R"({"session_path":"p:1/s.jsonl","record":)" + record + "}\n" +
                           nul_entry + "\n" + R"({"session_path":"p/s.jsonl"})" + "\n" +
                           R"({"session_path":".index.d/runs.jsonl","record":)" + record + "}\n";
  const fs::path index = m_temp.write(".index.jsonl", text);
  EXPECT_EQ(legacy_run_index_path(m_temp.path()), index);

  std::vector<domain::LegacyIndexEntry> entries;
  ASSERT_TRUE(scan_legacy_index(index, 0, [&](domain::LegacyIndexEntry entry, std::uint64_t) {
    entries.push_back(std::move(entry));
    return ScanStep::go_on;
  }));
  // The entry that points into .index.d passes the scan; refusing it is left to
  // refuse_index_dir_entry, which each entry's path has to go through before it is used.
  ASSERT_EQ(entries.size(), 2U);  // the NUL path and the entry without a record are skipped
  Result<domain::LegacyPath> first = refuse_index_dir_entry(m_temp.path(), entries[0].session_path);
  ASSERT_TRUE(first);
  // A colon is accepted in a legacy project name, whereas select_project_dirs gives nothing for
  // the slug "c:d".
  EXPECT_EQ(first->project, "p:1");
  EXPECT_EQ(entries[0].record.history_id, id(domain::history_test::k_id_text));
  EXPECT_EQ(refuse_index_dir_entry(m_temp.path(), entries[1].session_path).error().message(),
            "could not access history under `" + display(m_temp / ".index.d/runs.jsonl") +
                "`: a legacy index entry names this path inside `.index.d/`, which holds index "
                "segments and no session a released core wrote; it is refused");

  const std::string event_entry =
      R"({"session_path":"p/s.jsonl","labels":{"team":"core"},"line":)" + event_line() + "}";
  // The second copy differs only in its label, where "core" becomes an empty string; replaced
  // changes the first match, and the labels stand before the line.
  const fs::path events = m_temp.write(
      ".event-index.jsonl", event_entry + "\n" + replaced(event_entry, "\"core\"", "\"\"") + "\n");
  std::vector<domain::LegacyEventIndexEntry> event_entries;
  ASSERT_TRUE(
      scan_legacy_event_index(events, 0, [&](domain::LegacyEventIndexEntry entry, std::uint64_t) {
        event_entries.push_back(std::move(entry));
        return ScanStep::go_on;
      }));
  ASSERT_EQ(event_entries.size(), 1U);  // an empty label value is refused
  EXPECT_EQ(event_entries[0].labels, (domain::HistoryLabels{{"team", "core"}}));
  EXPECT_EQ(event_entries[0].line.harness_id, "codex:work");
}

TEST_F(HistoryReadersTest, SegmentScansParseIndexEntries) {
  const std::string entry =
      R"({"kind":"run","schema_version":"1.0","history_id":"0190f5a8-7b1c-7d2e-8f3a-4b5c6d7e8f90",)"
      R"("session_path":"p/s.jsonl","session":"s","name":"n","project_slug":"p",)"
      R"("harness_id":"codex","recorded_at":"2026-07-29T12:00:00Z","offset":0,"length":10})";
  // The first line is valid JSON but no index entry. It is skipped, and the scan as a whole still
  // succeeds.
  const fs::path segment = m_temp.write("runs-2026-07-29.ndjson", "{\"kind\":1}\n" + entry + "\n");
  std::vector<domain::HistoryIndexEntry> entries;
  Result<IndexScan> scan =
      scan_segment(segment, 0, [&](domain::HistoryIndexEntry e, std::uint64_t) {
        entries.push_back(std::move(e));
        return ScanStep::go_on;
      });
  ASSERT_TRUE(scan);
  ASSERT_EQ(entries.size(), 1U);
  // The entry's offset and length fields come back together as one locator.
  EXPECT_EQ(std::get<domain::RunIndexEntry>(entries[0]).locator, (LineLocator{0, 10}));
}

TEST_F(HistoryReadersTest, ProjectDirectoriesAndSessionFiles) {
  const fs::path store = m_temp / "store";
  for (const char* dir : {"store/b", "store/a", "store/.index.d", "store/a/d.jsonl"}) {
    fs::create_directories(m_temp / dir);
  }
  for (const char* file : {"store/.index.jsonl", "store/a/a.jsonl", "store/a/b.JSONL",
                           "store/a/.jsonl", "store/a/c.jsonl.bak", "store/a/..jsonl"}) {
    m_temp.write(file, "");
  }
  // A link to a directory is the user's moved project (its files are
  // checked when it is opened); a link to anything else is no project.
  fs::create_directory_symlink(store / "b", store / "c");
  fs::create_symlink(store / ".index.jsonl", store / "e");
  fs::create_symlink(store / "missing", store / "f");
  // .index.d is a directory but no project. The link c to a directory is listed, while the link e
  // to a file and the dangling link f are not.
  EXPECT_EQ(list_project_dirs(store).value(),
            (std::vector<fs::path>{store / "a", store / "b", store / "c"}));

  // Session files are chosen by name alone, so the directory d.jsonl is listed as well. The
  // extension is case-sensitive and must come last, and .jsonl by itself has no name in front of
  // it. The result is sorted here so that the test does not rely on the order of listing.
  std::vector<fs::path> files = list_session_files(store / "a").value();
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<fs::path>{store / "a" / "..jsonl", store / "a" / "a.jsonl",
                                          store / "a" / "d.jsonl"}));

  EXPECT_EQ(select_project_dirs(store, std::nullopt).value(), list_project_dirs(store).value());
  // A well-formed slug gives its path without a check that the directory exists, so callers must
  // expect it to be missing.
  EXPECT_EQ(select_project_dirs(store, "zz").value(), std::vector<fs::path>{store / "zz"});
  // These slugs are not plain project names: they contain a separator or a colon, are a dot name
  // or the index directory, or are empty. They select nothing, and that is not an error.
  for (const char* slug : {"a/b", "..", ".", "c:d", ".index.d", "a\\b", ""}) {
    SCOPED_TRACE(slug);
    EXPECT_TRUE(select_project_dirs(store, std::string(slug)).value().empty());
  }
  EXPECT_TRUE(select_project_dirs(m_temp / "missing", std::nullopt).value().empty());
}

TEST(HistoryReaders, EventsSortByIndexStably) {
  std::vector<domain::ActionEvent> events(4);
  // The kinds record the original positions k0 to k3. Sorting gives the indexes 0, 1, 3, 3, and
  // the two events with index 3 must keep their order, k0 before k2, which an unstable sort would
  // not guarantee.
  const std::uint64_t indexes[] = {3, 1, 3, 0};
  for (std::size_t i = 0; i < events.size(); ++i) {
    events[i].index = indexes[i];
    events[i].kind = "k" + std::to_string(i);
  }
  sort_events_by_index(events);
  std::vector<std::string> kinds;
  for (const auto& e : events) kinds.push_back(e.kind.str());
  EXPECT_EQ(kinds, (std::vector<std::string>{"k3", "k1", "k0", "k2"}));
}

}  // namespace
}  // namespace tallyforge::io
