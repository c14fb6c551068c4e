/*
 * Checks how single runs, sessions and pointer files are found and read back. A run id leads to
 * index entries, those to a session file, and the record is built from the lines of that file, not
 * from the index. find_record_by_history_id and find_session_by_id cover the search,
 * read_session_entries streams a file to a visitor, and read_session_runs returns finished runs.
 * The tests also separate what counts as absent from what is an error: a file that is gone can be
 * passed over, but one with broken bytes cannot.
 */
#include "core/io/history/history_lookup.hpp"

#include <gtest/gtest.h>

#include "core/io/history/history_pointer_file.hpp"
#include "tests/unit/io/history/history_read_fixture.hpp"
#include "tests/unit/temp_dir.hpp"

namespace tallyforge::io {
namespace {

namespace fs = std::filesystem;

using domain::HistoryId;
using domain::IncompleteRun;
using domain::NormalizedRecord;
using domain::SessionEntry;
using domain::UtcDate;
using history_read_test::event_of;
using history_read_test::id_on;
using history_read_test::run_of;
using history_read_test::session_on;

constexpr UtcDate k_lookup_day{20'000};
const HistoryId k_lookup_v4 = *domain::parse_history_id("5b0c2a9e-1f3d-4c7a-9e8b-2d4f6a8c0e12");

// Reduces events to their index numbers in the order given, so the tests can tell file order from
// sorted order.
std::vector<std::uint64_t> lookup_indexes(const std::vector<domain::ActionEvent>& events) {
  std::vector<std::uint64_t> indexes;
  for (const domain::ActionEvent& event : events) indexes.push_back(event.index);
  return indexes;
}

// The text is taken by value, so the caller's string stays as it is. Only the first match is
// replaced, and from must occur in the text: replace throws when find returns npos.
std::string lookup_replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

// The expected text is the same for a dated lookup and for an all-time one that finds nothing.
std::string lookup_not_found(const HistoryId& id) {
  return "history record `" + domain::fmt_history_id(id) +
         "` was not found in the index segment for its date; a run the dated index does not "
         "hold (recorded by an older tallyforge, or copied in from another store) is found with "
         "`--all-time`, or indexed for good by `tallyforge history reindex`";
}

// Every entry read_session_entries hands on, or its error.
Result<std::vector<SessionEntry>> lookup_entries(const fs::path& file) {
  // Opening and reading are separate steps with separate errors. The descriptor is moved into the
  // reader, so each pass over a file needs a new one.
  Result<support::Fd> fd = open_session_file(file);
  if (!fd) return std::unexpected(std::move(fd).error());
  std::vector<SessionEntry> entries;
  Result<void> read = read_session_entries(std::move(*fd), file, [&](SessionEntry entry) {
    entries.push_back(std::move(entry));
    return ScanStep::go_on;
  });
  // On a read error the entries gathered so far are dropped and only the error is returned.
  if (!read) return std::unexpected(std::move(read).error());
  return entries;
}

class HistoryLookupTest : public ::testing::Test {
 protected:
  Result<NormalizedRecord> find(const HistoryId& id, bool all_time = false) {
    // One branch is wrapped in HistoryWindow explicitly because the two window types have no
    // common type for the conditional.
    return find_record_by_history_id(
        m_store.store(), id,
        all_time ? domain::HistoryWindow(domain::WindowAllTime{}) : domain::WindowDays{1});
  }

  test_support::TempDir m_temp{"tallyforge-history-lookup"};
  history_read_test::StoreWriter m_store{m_temp.path() / "store"};
  const std::string m_session = session_on("fix", k_lookup_day);
};

TEST_F(HistoryLookupTest, ARunIsFoundThroughItsDaysSegmentWithTheEventsBeforeIt) {
  const HistoryId id = id_on(k_lookup_day, 1);
  // Index 1 is written before 0, so the expected {0, 1} shows that the lookup sorts events. The
  // event of run 7 shares the file but must not leak into this record.
  m_store.add_event("p", m_session, event_of(id, 1), k_lookup_day);
  m_store.add_event("p", m_session, event_of(id, 0), k_lookup_day);
  m_store.add_event("p", m_session, event_of(id_on(k_lookup_day, 7), 0), k_lookup_day);
  m_store.add_run("p", run_of(id, m_session), k_lookup_day);
  m_store.add_event("p", m_session, event_of(id, 2), k_lookup_day);  // after its run line

  Result<NormalizedRecord> record = find(id);
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(record->run.history_id, id);
  ASSERT_TRUE(record->events);
  EXPECT_EQ(lookup_indexes(*record->events), (std::vector<std::uint64_t>{0, 1}));

  // Indexed on another day only: the default lookup reads the id's own day.
  const HistoryId elsewhere = id_on(k_lookup_day, 2);
  // The id carries day 20000 but the entry sits in the segment for day 19997, so only the all-time
  // search reaches it.
  m_store.add_run("p", run_of(elsewhere, m_session), UtcDate{k_lookup_day.days - 3});
  EXPECT_EQ(find(elsewhere).error().message(), lookup_not_found(elsewhere));
  EXPECT_TRUE(find(elsewhere, true));
}

TEST_F(HistoryLookupTest, AllTimeSearchesNewestSegmentsFirstThenTheLegacyIndex) {
  // A version 4 id has no day: found only by the whole-history search.
  m_store.add_run("p", run_of(k_lookup_v4, m_session), k_lookup_day);
  EXPECT_EQ(find(k_lookup_v4).error().message(), lookup_not_found(k_lookup_v4));
  EXPECT_TRUE(find(k_lookup_v4, true));

  // The newest day's entry points at a session file that is gone; the next
  // one down is tried.
  const HistoryId id = id_on(k_lookup_day, 1);
  const std::string old_session = session_on("old", k_lookup_day);
  domain::HistoryRunRecord run = run_of(id, old_session);
  m_store.add_run("p", run, k_lookup_day);
  const std::string gone = session_on("gone", k_lookup_day);
  // Five days later than the real entry, this one is tried first. Its session file does not exist,
  // and the search must go on to the older entry instead of failing.
  m_store.index(domain::SegmentKind::runs, UtcDate{k_lookup_day.days + 5},
                history_read_test::StoreWriter::run_entry(run_of(id, gone), "p", std::nullopt));
  EXPECT_EQ(find(id, true)->run.session, old_session);
}

TEST_F(HistoryLookupTest, TheLegacyIndexLeadsToTheSessionFileAndNeverToItsOwnCopy) {
  const HistoryId id = id_on(k_lookup_day, 1);
  const HistoryId other = id_on(k_lookup_day, 2);
  domain::HistoryRunRecord run = run_of(id, m_session);
  domain::HistoryRunRecord mention = run_of(other, m_session);
  // The prompt quotes the wanted id, so a plain text match would hit this record. The lookup has
  // to compare the record's own id.
  mention.prompt = "look at " + domain::fmt_history_id(id);
  m_store.append_line("p", m_session, mention);
  const fs::path legacy = m_store.store() / ".index.jsonl";
  auto legacy_line = [&](const domain::HistoryRunRecord& record) {
    return R"({"session_path":"p/)" + record.session + R"(.jsonl","record":)" +
           domain::history_line_text(record) + "}\n";
  };
  // The mention comes first in the index too, so the search meets the misleading entry before the
  // right one.
  m_store.append(legacy, legacy_line(mention) + legacy_line(run));

  // Only the entry's copy holds the run: not found.
  EXPECT_EQ(find(id, true).error().message(), lookup_not_found(id));

  // Once the session file has the run line, the same index entry leads to it.
  m_store.append_line("p", m_session, run);
  Result<NormalizedRecord> record = find(id, true);
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(record->run.history_id, id);
  // No event line exists for this run, and that is reported as no event list, not as an empty one.
  EXPECT_EQ(record->events, std::nullopt);
}

TEST_F(HistoryLookupTest, SessionRecordsKeepFileOrderAndEndWithIncompleteRuns) {
  const HistoryId done = id_on(k_lookup_day, 1);
  const HistoryId late = id_on(k_lookup_day, 3);
  const HistoryId going = id_on(k_lookup_day, 2);
  // The run with the highest id comes first in the file, so the order by run id checked below
  // differs from the order of appearance.
  m_store.add_event("p", m_session, event_of(late, 4, "codex"), k_lookup_day);
  m_store.add_event("p", m_session, event_of(done, 3), k_lookup_day);
  m_store.add_event("p", m_session, event_of(done, 2), k_lookup_day);
  m_store.add_event("p", m_session, event_of(going, 5, "opencode"), k_lookup_day);
  m_store.add_event("p", m_session, event_of(going, 1, "goose"), k_lookup_day);
  m_store.add_run("p", run_of(done, m_session), k_lookup_day);
  // An event behind its own run line is not added to that record; it comes back at the end as an
  // incomplete run with the same id.
  m_store.add_event("p", m_session, event_of(done, 9, "crush"), k_lookup_day);
  const fs::path file = m_store.session_file("p", m_session);

  Result<std::vector<SessionEntry>> entries = lookup_entries(file);
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 4u);
  // The finished run is handed on first. std::get throws if the entry is of the other kind, which
  // fails the test. Its events keep file order here, 3 before 2.
  const auto& record = std::get<NormalizedRecord>((*entries)[0]);
  EXPECT_EQ(lookup_indexes(*record.events), (std::vector<std::uint64_t>{3, 2}));
  // Left over, by run id: the events after the finished run's line, the run
  // still going (events sorted, harness of its first line), the late one.
  const struct {
    HistoryId run_id;
    std::string harness;
    std::vector<std::uint64_t> indexes;
  } incomplete[] = {{done, "crush", {9}}, {going, "opencode", {1, 5}}, {late, "codex", {4}}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Entry 0 is the finished run, so the leftovers start at 1.
    const auto& run = std::get<IncompleteRun>((*entries)[i + 1]);
    EXPECT_EQ(run.run_id, incomplete[i].run_id);
    EXPECT_EQ(run.harness, incomplete[i].harness);
    EXPECT_EQ(lookup_indexes(run.events), incomplete[i].indexes);
  }

  // This reader returns only finished runs, hence one record from the same four entries, and it
  // sorts the events: {2, 3} where the entries gave {3, 2}.
  Result<std::vector<NormalizedRecord>> runs = read_session_runs(file);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ(lookup_indexes(*(*runs)[0].events), (std::vector<std::uint64_t>{2, 3}));
  // Events alone do not make a record, so a run still going is not found by its id.
  EXPECT_FALSE(find(going));
}

// Each run goes to the visitor as its line is read: a visitor that stops
// never meets the broken line further on, and one that goes on has the runs
// before it when the read fails there.
TEST_F(HistoryLookupTest, SessionEntriesAreHandedOnAsTheirLinesAreRead) {
  const HistoryId first = id_on(k_lookup_day, 1);
  const HistoryId second = id_on(k_lookup_day, 2);
  m_store.add_run("p", run_of(first, m_session), k_lookup_day);
  m_store.add_run("p", run_of(second, m_session), k_lookup_day);
  const fs::path file = m_store.session_file("p", m_session);
  // The byte 0xff cannot occur in UTF-8, so the read breaks here, after two good runs and before a
  // third.
  m_store.append(file, "{\"a\":\"\xff\"}\n");
  m_store.add_run("p", run_of(id_on(k_lookup_day, 3), m_session), k_lookup_day);

  std::vector<HistoryId> seen;
  auto read = [&](ScanStep after_each) {
    seen.clear();
    // Each call opens the file again because the reader takes over the descriptor and starts from
    // the first line.
    return read_session_entries(open_session_file(file).value(), file, [&](SessionEntry entry) {
      seen.push_back(std::get<NormalizedRecord>(entry).run.history_id);
      return after_each;
    });
  };
  EXPECT_TRUE(read(ScanStep::stop));
  // One entry was seen and the call succeeded: stopping early is a normal end, not an error.
  EXPECT_EQ(seen, std::vector<HistoryId>{first});
  EXPECT_EQ(read(ScanStep::go_on).error().message(),
            "could not access history under `" + file.string() + "`: the file is not valid UTF-8");
  // The two runs before the broken line were already delivered when the error came back, so a
  // visitor must not take what it has received as the full session. The third run is not reached.
  EXPECT_EQ(seen, (std::vector<HistoryId>{first, second}));
}

TEST_F(HistoryLookupTest, SessionFilesThatCannotBeReadAreErrorsAndMissingOnesAreAbsent) {
  const fs::path missing = m_store.session_file("p", m_session);
  EXPECT_EQ(lookup_entries(missing).error().message(),
            "could not access history under `" + missing.string() +
                "`: No such file or directory (os error 2)");
  // The same missing file is an error for the entry reader above but an empty result here, which
  // lets a search move on to another index entry.
  EXPECT_EQ(find_run_in_session_file(missing, id_on(k_lookup_day, 1)).value(), std::nullopt);

  // The append creates the file, so from here on the path exists and the failure is about its
  // content.
  m_store.append(missing, "{\"a\":\"\xff\"}\n");
  EXPECT_EQ(
      read_session_runs(missing).error().message(),
      "could not access history under `" + missing.string() + "`: the file is not valid UTF-8");
}

TEST_F(HistoryLookupTest, SessionIdsAreFoundInTheProjectOrThroughTheirDaysSegments) {
  const std::string other = session_on("other", k_lookup_day);
  m_store.add_run("p", run_of(id_on(k_lookup_day, 1), m_session), k_lookup_day);
  // The runs segment names a file that is gone; the events segment of the
  // same day names the session in another project.
  m_store.index(domain::SegmentKind::runs, k_lookup_day,
                history_read_test::StoreWriter::run_entry(run_of(id_on(k_lookup_day, 2), other),
                                                          "gone", std::nullopt));
  // The session file is in project q, while the runs segment places it in a project without that
  // file. The lookup must not give up after the runs segment.
  m_store.add_event("q", other, event_of(id_on(k_lookup_day, 2), 0), k_lookup_day);

  const fs::path& store = m_store.store();
  // With a slug the id is looked for in that project alone; without one, the time inside the id
  // picks the day whose segments are read. Month 13 gives no day, so there is nothing to search.
  // Bad slugs and ids come back as not found, not as errors, and the id with "../" is refused
  // although the path it forms leads to a real session.
  const struct {
    const char* name;
    std::optional<std::string> slug;
    std::string session_id;
    std::optional<fs::path> found;
  } cases[] = {
      {"in the project", "p", m_session, store / "p" / (m_session + ".jsonl")},
      {"not in that project", "q", m_session, std::nullopt},
      {"a slug naming the index directory", ".index.d", m_session, std::nullopt},
      {"a slug leaving the store", "..", m_session, std::nullopt},
      {"an id with a separator", "p", "../p/" + m_session, std::nullopt},
      {"through the runs segment", std::nullopt, m_session, store / "p" / (m_session + ".jsonl")},
      {"through the events segment", std::nullopt, other, store / "q" / (other + ".jsonl")},
      {"an id without a valid time", std::nullopt, "fix-20241399T120000Z-42", std::nullopt},
      {"an empty id", std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::optional<fs::path>> found = find_session_by_id(store, c.slug, c.session_id);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(*found, c.found);
  }
}

TEST_F(HistoryLookupTest, PointerFilesCountWhatIsNotAPointer) {
  // A pointer file that does not exist reads as an empty report, with nothing counted as skipped.
  EXPECT_EQ(read_pointer_file(m_temp / "missing").value().pointers.size(), 0u);
  EXPECT_EQ(read_pointer_file(m_temp / "missing").value().skipped, 0u);

  const std::string pointer =
      R"({"schema_version":"1.0","history_id":"0190f5a0-1c2d-7e3f-8a4b-5c6d7e8f9a0b",)"
      R"("history_dir":"/state/history","history_project":"my-app",)"
      R"("history_session":"fix-20260729T120000Z-42",)"
      R"("history_file":"/state/history/my-app/fix-20260729T120000Z-42.jsonl",)"
      R"("name":"fix","project":"/work/my-app","harness":"codex","variant":"work",)"
      R"("harness_id":"codex:work","started":"2026-07-29T12:00:00Z"})";
  // Counted: garbage, a pointer breaking its rules, bytes that are not
  // UTF-8, a valid pointer still without its "\n". Not counted: blank lines.
  const fs::path file =
      m_temp.write("pointers", pointer + "\n\n \t\r\nnot json\n" +
                                   lookup_replaced(pointer, "\"1.0\"", "\"2.0\"") + "\n\xff\n" +
                                   pointer + "\r\n" + pointer);
  Result<domain::PointersReport> report = read_pointer_file(file);
  ASSERT_TRUE(report) << report.error().message();
  // The two kept are the first line and the one ending in "\r\n". The final copy is just as valid
  // but has no newline, so it may still be being written and is counted among the 4 skipped, with
  // the non-JSON line, schema version 2.0 and the 0xff byte.
  EXPECT_EQ(report->pointers.size(), 2u);
  EXPECT_EQ(report->skipped, 4u);

  // Only a missing file is forgiven; a path that exists but cannot be read as a file is an error.
  EXPECT_EQ(read_pointer_file(m_temp.path()).error().message(),
            "could not access history under `" + m_temp.path().string() +
                "`: Is a directory (os error 21)");
}

}  // namespace
}  // namespace tallyforge::io
