/*
 * Checks how query_sessions turns index entries into session rows. Each test writes session files
 * and index lines through StoreWriter, then queries with a window and a fixed today. The window
 * chooses which dated segments are read, and only the all-time window adds the legacy flat index.
 * Entries are then grouped into one row per session file, with details taken from its run lines,
 * or from the session id and events when there are none. Other tests cover row order, stale
 * entries and a refused legacy entry.
 */
#include "core/io/history/history_listing.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/unit/io/history/history_read_fixture.hpp"
#include "tests/unit/temp_dir.hpp"

namespace tallyforge::io {
namespace {

namespace fs = std::filesystem;

using domain::HistoryWindow;
using domain::SessionRow;
using domain::UtcDate;
using history_read_test::event_of;
using history_read_test::id_on;
using history_read_test::run_of;
using history_read_test::session_on;

// Day 20000 is 2024-10-04, the date seen in the started time of an events-only session below. A
// fixed day keeps the windows independent of the clock.
constexpr UtcDate k_listing_today{20'000};

UtcDate listing_day(std::int64_t offset) { return UtcDate{k_listing_today.days + offset}; }

// An error also returns an empty list, so the recorded failure is what tells it apart from a case
// that expects no rows.
std::vector<std::string> listing_ids(const Result<std::vector<SessionRow>>& rows) {
  std::vector<std::string> ids;
  if (!rows) {
    ADD_FAILURE() << rows.error().message();
    return ids;
  }
  for (const SessionRow& row : *rows) ids.push_back(row.id);
  return ids;
}

class HistoryListingTest : public ::testing::Test {
 protected:
  // The window is resolved against the fixed day, so the tests can index runs on days before and
  // after today.
  Result<std::vector<SessionRow>> query(const HistoryWindow& window,
                                        const std::optional<std::string>& slug = std::nullopt) {
    return query_sessions(m_store.store(), slug, window, k_listing_today);
  }

  test_support::TempDir m_temp{"tallyforge-history-listing"};
  // Takes its root from m_temp, so it must be declared after it.
  history_read_test::StoreWriter m_store{m_temp.path() / "store"};
};

TEST_F(HistoryListingTest, TheWindowPicksSegmentsByDayAndNeverStopsAtToday) {
  // One session per day, each with one run indexed on its own day; one
  // more known only to the legacy flat index.
  for (std::int64_t offset : {-7, -6, 0, 1}) {
    // Adding 10 keeps the names free of minus signs: offsets -7, -6, 0 and 1 become s3, s4, s10
    // and s11. The ids are built again below from the same name and day.
    const std::string session = session_on("s" + std::to_string(offset + 10), listing_day(offset));
    m_store.add_run("p", run_of(id_on(listing_day(offset), 1), session), listing_day(offset));
  }
  const std::string legacy_session = session_on("legacy", listing_day(-30));
  domain::HistoryRunRecord legacy = run_of(id_on(listing_day(-30), 1), legacy_session);
  // The line goes into the session file without a dated index entry, so only the legacy index can
  // lead to this session.
  m_store.append_line("p", legacy_session, legacy);
  m_store.append(m_store.store() / ".index.jsonl", R"({"session_path":"p/)" + legacy_session +
                                                       R"(.jsonl","record":)" +
                                                       domain::history_line_text(legacy) + "}\n");

  const std::string s3 = session_on("s3", listing_day(-7));
  const std::string s4 = session_on("s4", listing_day(-6));
  const std::string s10 = session_on("s10", listing_day(0));
  const std::string s11 = session_on("s11", listing_day(1));
  // A count of n starts n - 1 days before today and has no upper end: 7 starts at offset -6, which
  // takes in s4 and leaves out s3, and 1 starts at today. Tomorrow's s11 is in each of these
  // windows. The option value 0 goes through window_from_options and ends up like seven days,
  // whereas a WindowDays of 0 really starts at offset 1. WindowSince of offset -40 reaches past
  // the legacy run's day and still leaves that run out.
  const struct {
    const char* name;
    HistoryWindow window;
    std::vector<std::string> ids;
  } cases[] = {
      {"today only, and tomorrow", domain::WindowDays{1}, {s11, s10}},
      {"seven days", domain::WindowDays{7}, {s11, s10, s4}},
      {"--days 0 on the command line",
       domain::window_from_options(false, std::nullopt, 0u),
       {s11, s10, s4}},
      {"a count of 0 starts tomorrow", domain::WindowDays{0}, {s11}},
      {"since a day", domain::WindowSince{listing_day(-6)}, {s11, s10, s4}},
      {"since after every segment", domain::WindowSince{listing_day(2)}, {}},
      {"since never reads the legacy index",
       domain::WindowSince{listing_day(-40)},
       {s11, s10, s4, s3}},
      {"all time", domain::WindowAllTime{}, {s11, s10, s4, s3, legacy_session}},
  };
  // Every run shares one timestamp, so rows come by their runs' ids.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listing_ids(query(c.window)), c.ids);
  }
}

TEST_F(HistoryListingTest, EventsWithoutARunLineMakeASessionRunning) {
  // Events only: everything the row shows comes from the session id.
  const std::string only_events = session_on("build-it", listing_day(0));
  // These labels belong to the event side of the row: they come back in event_labels while labels
  // stays empty.
  m_store.add_event("p", only_events, event_of(id_on(listing_day(0), 9), 0), listing_day(0),
                    {{"team", "core"}});
  // Two finished runs and a third still producing events.
  const std::string busy = session_on("busy", listing_day(-1));
  domain::HistoryRunRecord first = run_of(id_on(listing_day(-1), 1), busy, "codex");
  // An old timestamp puts this session below the events-only one and shows that the row's start
  // comes from the run line, not from the date in the session id.
  first.timestamp = "2000-01-01T00:00:00Z";
  first.labels = {{"k", "v"}};
  // This event shares its id with a finished run, so it does not make the session running. The
  // event of run 3 does, because no run line has that id.
  m_store.add_event("p", busy, event_of(first.history_id, 0), listing_day(-1));
  m_store.add_run("p", first, listing_day(-1));
  m_store.add_run("p", run_of(id_on(listing_day(-1), 2), busy, "goose"), listing_day(-1));
  m_store.add_event("p", busy, event_of(id_on(listing_day(-1), 3), 0, "crush"), listing_day(-1));

  Result<std::vector<SessionRow>> rows = query(domain::WindowDays{7});
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  const SessionRow& events_row = (*rows)[0];
  EXPECT_EQ(events_row.id, only_events);
  EXPECT_EQ(events_row.name, "build-it");
  // Without a run line the project is the directory slug; the busy row takes the fuller path from
  // its run record.
  EXPECT_EQ(events_row.project, "p");
  EXPECT_EQ(events_row.started, "2024-10-04T12:00:00Z");
  EXPECT_EQ(events_row.record_count, 0u);
  EXPECT_TRUE(events_row.labels.empty());
  EXPECT_TRUE(events_row.running);
  EXPECT_EQ(events_row.event_labels, (domain::HistoryLabels{{"team", "core"}}));
  EXPECT_EQ(events_row.harnesses, std::vector<std::string>{"codex"});

  const SessionRow& busy_row = (*rows)[1];
  EXPECT_TRUE(busy_row.running);
  // Only run lines count, so the third run, known by one event, marks the session as running but
  // adds no record.
  EXPECT_EQ(busy_row.record_count, 2u);
  // The first run (smallest id) names the row; its run line gives the project.
  EXPECT_EQ(busy_row.started, "2000-01-01T00:00:00Z");
  EXPECT_EQ(busy_row.labels, (domain::HistoryLabels{{"k", "v"}}));
  EXPECT_EQ(busy_row.project, "/home/u/proj");
  // The third run adds its harness from its event alone, after those of the two finished runs.
  EXPECT_EQ(busy_row.harnesses, (std::vector<std::string>{"codex", "goose", "crush"}));
  EXPECT_EQ(busy_row.path, m_store.session_file("p", busy).string());
}

TEST_F(HistoryListingTest, ARunIndexedTwiceCountsOnce) {
  const std::string session = session_on("twice", listing_day(0));
  domain::HistoryRunRecord run = run_of(id_on(listing_day(0), 1), session);
  const domain::RunIndexEntry entry = m_store.add_run("p", run, listing_day(0));
  // The same entry now stands in two dated segments, and the legacy line below makes a third
  // mention. Rows count distinct run ids, so the total stays 1.
  m_store.index(domain::SegmentKind::runs, listing_day(-1), entry);
  m_store.append(m_store.store() / ".index.jsonl", R"({"session_path":"p/)" + session +
                                                       R"(.jsonl","record":)" +
                                                       domain::history_line_text(run) + "}\n");

  Result<std::vector<SessionRow>> rows = query(domain::WindowAllTime{});
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].record_count, 1u);
  EXPECT_FALSE((*rows)[0].running);
  EXPECT_EQ((*rows)[0].harnesses, std::vector<std::string>{"claude-code"});
}

// `started` has whole seconds: runs of the same second come newest first by
// their ids, whatever their session ids, so the first row is the last run.
TEST_F(HistoryListingTest, RowsOrderNewestFirstThenByRunIdThenByIdThenByProject) {
  auto add = [&](const std::string& slug, const std::string& session, const char* timestamp,
                 unsigned seq) {
    // A higher seq gives a higher run id, which decides between rows that started in the same
    // second.
    domain::HistoryRunRecord run = run_of(id_on(listing_day(0), seq), session);
    run.timestamp = timestamp;
    m_store.add_run(slug, run, listing_day(0));
  };
  // One run copied into two projects.
  add("b", "same-20240101T000000Z-1", "2024-01-01T00:00:00Z", 1);
  add("a", "same-20240101T000000Z-1", "2024-01-01T00:00:00Z", 1);
  add("a", "older-20231231T000000Z-1", "2023-12-31T00:00:00Z", 2);
  // Two runs in one second, the later one's session id sorting last.
  add("a", "alpha-20240101T000000Z-1", "2024-01-01T00:00:00Z", 3);
  add("a", "beta-20240101T000000Z-1", "2024-01-01T00:00:00Z", 4);
  // Events only: a run still going, started in that second after both.
  m_store.add_event("a", "busy-20240101T000000Z-1", event_of(id_on(listing_day(0), 5), 0),
                    listing_day(0));
  // Events only, with an id that carries no valid time: sorts last.
  m_store.add_event("a", "odd-20241399T000000Z-1", event_of(id_on(listing_day(0), 6), 0),
                    listing_day(0));

  // A window of one day is enough although the timestamps lie months back: the day of the segment
  // decides what is read, not the time in the run.
  Result<std::vector<SessionRow>> rows = query(domain::WindowDays{1});
  ASSERT_TRUE(rows) << rows.error().message();
  std::vector<std::pair<std::string, std::string>> order;
  for (const SessionRow& row : *rows) order.emplace_back(row.id, row.path);
  auto file = [&](const char* slug, const char* id) {
    return m_store.session_file(slug, id).string();
  };
  // The first three rows share one second and come by run id 5, 4, 3, against the alphabetical
  // order of their names. The two copies of run 1 tie on time, run id and session id, so the
  // project settles them.
  EXPECT_EQ(order, (std::vector<std::pair<std::string, std::string>>{
                       {"busy-20240101T000000Z-1", file("a", "busy-20240101T000000Z-1")},
                       {"beta-20240101T000000Z-1", file("a", "beta-20240101T000000Z-1")},
                       {"alpha-20240101T000000Z-1", file("a", "alpha-20240101T000000Z-1")},
                       {"same-20240101T000000Z-1", file("a", "same-20240101T000000Z-1")},
                       {"same-20240101T000000Z-1", file("b", "same-20240101T000000Z-1")},
                       {"older-20231231T000000Z-1", file("a", "older-20231231T000000Z-1")},
                       {"odd-20241399T000000Z-1", file("a", "odd-20241399T000000Z-1")},
                   }));
  // Month 13 is no valid time, so the start stays empty and the row sorts last even with the
  // highest run id, 6. The name is the whole id, since no valid time suffix can be cut from it.
  EXPECT_EQ(rows->back().started, "");
  EXPECT_EQ(rows->back().name, "odd-20241399T000000Z-1");

  // With a slug, only that project's copy of the shared session is listed.
  EXPECT_EQ(listing_ids(query(domain::WindowDays{1}, "b")),
            std::vector<std::string>{"same-20240101T000000Z-1"});
}

TEST_F(HistoryListingTest, SessionFilesThatAreGoneOrMovedAreHandledFromTheIndex) {
  // Deleted: its entries remain, the session is not listed.
  const std::string gone = session_on("gone", listing_day(0));
  m_store.add_run("p", run_of(id_on(listing_day(0), 1), gone), listing_day(0));
  fs::remove(m_store.session_file("p", gone));
  // A locator that no longer fits: the run line is found by a scan.
  const std::string moved = session_on("moved", listing_day(0));
  domain::HistoryRunRecord run = run_of(id_on(listing_day(0), 2), moved);
  run.project = "/work/moved";
  // These three newlines are the bytes that the locator {0, 3} covers. The run line is appended
  // after them at offset 3, so reading at the locator finds no run and the scan has to.
  m_store.append(m_store.session_file("p", moved), "\n\n\n");
  m_store.index(domain::SegmentKind::runs, listing_day(0),
                history_read_test::StoreWriter::run_entry(run, "p", domain::LineLocator{0, 3}));
  m_store.append_line("p", moved, run);
  // The run line is not there at all: the project falls back to the slug.
  const std::string lost = session_on("lost", listing_day(0));
  // The file must exist for the session to be listed at all; its one line is no run, so neither
  // locator nor scan yields a project.
  m_store.append(m_store.session_file("q", lost), "{}\n");
  m_store.index(domain::SegmentKind::runs, listing_day(0),
                history_read_test::StoreWriter::run_entry(run_of(id_on(listing_day(0), 3), lost),
                                                          "q", std::nullopt));
  // A torn last index line is not read.
  m_store.append(segment_path(m_store.store(), domain::SegmentKind::runs, listing_day(0)),
                 R"({"kind":"run")");

  Result<std::vector<SessionRow>> rows = query(domain::WindowDays{1});
  ASSERT_TRUE(rows) << rows.error().message();
  // Two rows from three sessions: the deleted file is dropped without an error, and lost comes
  // before moved by its higher run id.
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].id, lost);
  EXPECT_EQ((*rows)[0].project, "q");
  EXPECT_EQ((*rows)[1].id, moved);
  EXPECT_EQ((*rows)[1].project, "/work/moved");
  EXPECT_EQ((*rows)[1].name, "moved");
}

TEST_F(HistoryListingTest, ALegacyEntryInsideTheIndexDirectoryFailsTheWholeListing) {
  const std::string session = session_on("s", listing_day(0));
  m_store.add_run("p", run_of(id_on(listing_day(0), 1), session), listing_day(0));
  // The segment directory is not a project, so a session path into it is refused rather than
  // skipped. The valid session indexed above does not save the query.
  m_store.append(m_store.store() / ".index.jsonl",
                 R"({"session_path":".index.d/x.jsonl","record":)" +
                     domain::history_line_text(run_of(id_on(listing_day(0), 2), session)) + "}\n");

  Result<std::vector<SessionRow>> rows = query(domain::WindowAllTime{});
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(),
            "could not access history under `" + (m_store.store() / ".index.d/x.jsonl").string() +
                "`: a legacy index entry names this path inside `.index.d/`, which holds index "
                "segments and no session a released core wrote; it is refused");
  // Without the legacy index the same store lists fine.
  EXPECT_EQ(listing_ids(query(domain::WindowDays{1})), std::vector<std::string>{session});
}

}  // namespace
}  // namespace tallyforge::io
