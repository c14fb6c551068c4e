/*
 * Runs watch_open and watch_poll against a history store written to a temporary directory.
 * StoreWriter puts runs, events and index lines on disk, open reads the backlog into a WatchState,
 * and poll adds what has been written since. Results wait in the state's pending queues until the
 * two take helpers copy out their ids and empty them, so a test has to take the backlog before it
 * can check what a later poll found. The current day is passed in rather than read from the clock,
 * so the backlog is the same whenever the tests run.
 */
#include "core/io/history/history_watch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "tests/unit/io/history/history_read_fixture.hpp"
#include "tests/unit/temp_dir.hpp"

namespace tallyforge::io {
namespace {

namespace fs = std::filesystem;

using domain::HistoryId;
using domain::SegmentKind;
using domain::UtcDate;
using history_read_test::event_of;
using history_read_test::id_on;
using history_read_test::run_of;
using history_read_test::session_on;

// Counted in days since the Unix epoch: watch_id_at multiplies it by the milliseconds in a day to
// get a Unix time.
constexpr UtcDate k_watch_today{20'100};

// Negative offsets are past days and positive ones are days after the `today` given to watch_open.
UtcDate watch_day(std::int64_t offset) { return UtcDate{k_watch_today.days + offset}; }

// A version 7 id minted at `millis` into `day`.
HistoryId watch_id_at(UtcDate day, unsigned long long millis, unsigned seq) {
  // Day 20'099 with 86'399'900 ms gives 1'736'639'999'900, which is 100 ms before the midnight
  // that starts day 20'100. The cast to unsigned means the day must not lie before the epoch.
  const unsigned long long at = static_cast<unsigned long long>(day.days) * 86'400'000ULL + millis;
  char text[64];
  // The 48-bit time is split as version 7 lays it out: the upper 32 bits fill the first group and
  // the lower 16 the second. The leading 7 of the third group is the version and the 8 of the
  // fourth the variant. `seq` fills the last group, so two ids of the same millisecond differ as
  // long as their `seq` does.
  std::snprintf(text, sizeof text, "%08llx-%04llx-7000-8000-%012x", at >> 16, at & 0xffff, seq);
  // Dereferenced without a check, because the text is a well-formed id for the days used here.
  return *domain::parse_history_id(text);
}

// What the last open or poll found, taken out of the queues.
std::vector<HistoryId> watch_take_records(WatchState& state) {
  std::vector<HistoryId> ids;
  for (const domain::NormalizedRecord& record : state.pending_records) {
    ids.push_back(record.run.history_id);
  }
  // Without this the next take would return these runs again, and a test could not tell what one
  // poll added.
  state.pending_records.clear();
  return ids;
}

// An event has no id of its own here, so it is named by its run's id and its index within that
// run.
std::vector<std::pair<HistoryId, std::uint64_t>> watch_take_events(WatchState& state) {
  std::vector<std::pair<HistoryId, std::uint64_t>> found;
  for (const domain::HistoryEventLine& line : state.pending_events) {
    found.emplace_back(line.run_id, line.event.index);
  }
  state.pending_events.clear();
  return found;
}

class HistoryWatchTest : public ::testing::Test {
 protected:
  // Opens with the fixed day and without a drain, so the whole backlog is waiting in the returned
  // state's queues.
  WatchState open(const WatchStart& start, WatchFilter filter = {}) {
    Result<WatchState> state = watch_open(m_store.store(), start, std::move(filter), k_watch_today);
    if (!state) {
      // ASSERT macros return void and cannot be used in a function with a result, so the failure
      // is recorded here and the test goes on with an empty state.
      ADD_FAILURE() << state.error().message();
      return WatchState{};
    }
    return std::move(*state);
  }

  void poll(WatchState& state) {
    const Result<void> polled = watch_poll(state);
    // A failed ASSERT leaves this helper but not the test that called it, so the expectations
    // after the call still run.
    ASSERT_TRUE(polled) << polled.error().message();
  }

  // A run of session `session` in project "p", indexed on its id's day.
  HistoryId add_run(const HistoryId& id, const std::string& session,
                    const domain::HistoryLabels& labels = {}) {
    domain::HistoryRunRecord run = run_of(id, session);
    run.labels = labels;
    // The division drops the time of day, so the segment follows from the id: 1'736'639'999'900 /
    // 86'400'000 gives 20'099, although the run is just 100 ms from day 20'100.
    m_store.add_run("p", run,
                    UtcDate{static_cast<std::int64_t>(id.uuid.unix_millis() / 86'400'000)});
    return id;
  }

  // Must stay above m_store, whose path is built from it. Members are destroyed in reverse, so the
  // directory also outlives the writer.
  test_support::TempDir m_temp{"tallyforge-history-watch"};
  history_read_test::StoreWriter m_store{m_temp.path() / "store"};
};

TEST_F(HistoryWatchTest, TheBacklogIsTodayAndRunsThatEndAfterMidnightStillArrive) {
  const std::string yesterday = session_on("late", watch_day(-1));
  add_run(id_on(watch_day(-1), 1), yesterday);  // finished yesterday: not backlog
  const HistoryId today_run = add_run(id_on(watch_day(0), 1), session_on("now", watch_day(0)));

  // A window of one day covers just today, so both ways to start must give the same backlog.
  for (const WatchStart& start :
       {WatchStart{WatchFromToday{}}, WatchStart{domain::HistoryWindow{domain::WindowDays{1}}}}) {
    WatchState state = open(start);
    EXPECT_EQ(watch_take_records(state), std::vector<HistoryId>{today_run});
  }

  WatchState state = open(WatchFromToday{});
  // Empties the backlog, so the takes below show what the polls add.
  watch_take_records(state);
  // A run that began at 23:59:59 yesterday and ends now lands in
  // yesterday's segment; the first run of tomorrow opens a new segment.
  const HistoryId late = add_run(watch_id_at(watch_day(-1), 86'399'900, 2), yesterday);
  poll(state);
  EXPECT_EQ(watch_take_records(state), std::vector<HistoryId>{late});
  // The state was opened for the day before this one and is not reopened, so the poll itself has
  // to pick up the new day's segment.
  const HistoryId tomorrow = add_run(id_on(watch_day(1), 1), session_on("next", watch_day(1)));
  poll(state);
  EXPECT_EQ(watch_take_records(state), std::vector<HistoryId>{tomorrow});
  // Two days back is not followed at all.
  add_run(id_on(watch_day(-2), 1), session_on("old", watch_day(-2)));
  poll(state);
  EXPECT_EQ(watch_take_records(state), std::vector<HistoryId>{});

  // --days 3 takes the day before yesterday on as backlog.
  WatchState wide = open(domain::HistoryWindow{domain::WindowDays{3}});
  // The five are one run from two days back, two from yesterday, one from today and one from
  // tomorrow. The window therefore limits how far back the backlog goes and does not cut it off at
  // today.
  EXPECT_EQ(watch_take_records(wide).size(), 5u);
}

TEST_F(HistoryWatchTest, AfterStartsPastOneRunAndItsEvents) {
  const std::string session = session_on("s", watch_day(0));
  std::vector<HistoryId> runs;
  for (unsigned seq = 1; seq <= 3; ++seq) {
    const HistoryId id = id_on(watch_day(0), seq);
    // Three runs get one event each, and the run of the next day added below gets none.
    m_store.add_event("p", session, event_of(id, 0), watch_day(0));
    runs.push_back(add_run(id, session));
  }
  const HistoryId next_day = add_run(id_on(watch_day(1), 1), session);

  WatchState state = open(WatchAfter{runs[1]}, WatchFilter{.events = true});
  // The run named in WatchAfter is left out itself, and the backlog carries on from the rest of
  // its day into the next day's segment.
  EXPECT_EQ(watch_take_records(state), (std::vector<HistoryId>{runs[2], next_day}));
  // The events of the first two runs are skipped along with the runs, which leaves the single
  // event of runs[2].
  EXPECT_EQ(watch_take_events(state),
            (std::vector<std::pair<HistoryId, std::uint64_t>>{{runs[2], 0}}));

  // An id its day's runs segment lacks, and an id that is not version 7.
  for (const char* id :
       {"0190f5a8-7b1c-7d2e-8f3a-4b5c6d7e8f90", "6ba7b812-9dad-41d1-80b4-00c04fd430c8"}) {
    // The first id carries a time and so points to one day's segment, where no such run was
    // indexed. The third group of the second starts with 4, so it gives no day to look in. Both
    // end in the same message.
    SCOPED_TRACE(id);
    Result<WatchState> missing =
        watch_open(m_store.store(), WatchAfter{*domain::parse_history_id(id)}, {}, k_watch_today);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              std::string("history record `") + id +
                  "` was not found in the index segment for its date; a run the dated index does "
                  "not hold (recorded by an older tallyforge, or copied in from another store) is "
                  "found with `--all-time`, or indexed for good by `tallyforge history reindex`");
  }
}

TEST_F(HistoryWatchTest, EventsLabelsAndProjectFilterWhatIsDelivered) {
  const std::string session = session_on("s", watch_day(0));
  const HistoryId first = id_on(watch_day(0), 1);
  m_store.add_event("p", session, event_of(first, 0), watch_day(0), {{"team", "a"}});
  // An entry whose locator no longer fits is found by scanning the file.
  m_store.append_line("p", session, event_of(first, 1));
  // append_line adds the event to the session file without an index entry, so the entry is made by
  // hand. Its labels must match the first event's, or the label case below would count one event
  // instead of two.
  m_store.index(SegmentKind::events, watch_day(0),
                domain::EventIndexEntry{.schema_version = "1.0",
                                        .run_id = first,
                                        .event_index = 1,
                                        .session_path = *domain::make_session_path("p", session),
                                        .project_slug = "p",
                                        .harness_id = "codex",
                                        .labels = {{"team", "a"}},
                                        .locator = domain::LineLocator{0, 7}});
  add_run(first, session, {{"team", "a"}});
  // This run shares project and session with the first, so the label alone separates them. The run
  // in project "q" has no labels and is dropped by the label filter too.
  const HistoryId other_team = add_run(id_on(watch_day(0), 2), session, {{"team", "b"}});
  const std::string elsewhere = session_on("x", watch_day(0));
  const HistoryId other_project = id_on(watch_day(0), 3);
  m_store.add_run("q", run_of(other_project, elsewhere), watch_day(0));

  // Both stored events belong to the first run. They count as 2 where events are asked for and the
  // run passes, as 0 in the first case because `.events` is not set, and as 0 for project "q"
  // because its run has none.
  const struct {
    const char* name;
    WatchFilter filter;
    std::vector<HistoryId> records;
    std::size_t events;
  } cases[] = {
      {"everything", {}, {first, other_team, other_project}, 0},
      {"with events", {.events = true}, {first, other_team, other_project}, 2},
      {"a label", {.labels = {{"team", "a"}}, .events = true}, {first}, 2},
      {"a project", {.project_slug = "q", .events = true}, {other_project}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each case reads the same backlog from the start, so the cases do not depend
    // on their order.
    WatchState state = open(WatchFromToday{}, c.filter);
    EXPECT_EQ(watch_take_records(state), c.records);
    EXPECT_EQ(watch_take_events(state).size(), c.events);
  }
}

TEST_F(HistoryWatchTest, APendingSessionNameBindsToTheFirstSessionMet) {
  const std::string known = session_on("known", watch_day(0));
  // Indexed before the wanted run, so a filter that bound to the first session of whatever name
  // would pick this one.
  add_run(id_on(watch_day(0), 1), session_on("other", watch_day(0)));
  const HistoryId known_run = add_run(id_on(watch_day(0), 2), known);

  // A name already in the window resolves at once.
  WatchState resolved =
      open(WatchFromToday{}, WatchFilter{.session = *domain::validate_session_name("known")});
  EXPECT_EQ(watch_take_records(resolved), std::vector<HistoryId>{known_run});
  // Once a session is found, the state holds its id in place of the name.
  ASSERT_TRUE(std::holds_alternative<domain::SessionId>(resolved.session));

  WatchState state =
      open(WatchFromToday{}, WatchFilter{.session = *domain::validate_session_name("alpha")});
  EXPECT_EQ(watch_take_records(state), std::vector<HistoryId>{});
  // A name that matches nothing yet is not an error: the open succeeds, the backlog is empty and
  // the name is kept for later polls.
  EXPECT_TRUE(std::holds_alternative<PendingSessionName>(state.session));

  const std::string alpha = session_on("alpha", watch_day(0));
  // Swaps the last two characters, which gives a different session that the name "alpha" would
  // match as well.
  const std::string second_alpha = alpha.substr(0, alpha.size() - 2) + "43";
  const HistoryId bound = add_run(id_on(watch_day(0), 3), alpha);
  add_run(id_on(watch_day(0), 4), second_alpha);
  poll(state);
  // Both runs arrive in the same poll. The earlier one binds the name, and the second session is
  // already shut out within that poll.
  EXPECT_EQ(watch_take_records(state), std::vector<HistoryId>{bound});
  const HistoryId again = add_run(id_on(watch_day(0), 5), alpha);
  add_run(id_on(watch_day(0), 6), second_alpha);
  poll(state);
  // The binding outlasts the poll that made it, so the second session stays out from then on.
  EXPECT_EQ(watch_take_records(state), std::vector<HistoryId>{again});
}

TEST_F(HistoryWatchTest, ALineWrittenInTwoPiecesIsDeliveredOnceAfterItsNewline) {
  WatchState state = open(WatchFromToday{});
  const std::string session = session_on("s", watch_day(0));
  domain::HistoryRunRecord run = run_of(id_on(watch_day(0), 1), session);
  // The run's line is complete in the session file from the start. What arrives in two pieces
  // below is its index entry.
  const domain::LineLocator locator = m_store.append_line("p", session, run);
  std::string entry;
  domain::serialize_index_entry(history_read_test::StoreWriter::run_entry(run, "p", locator),
                                entry);
  const fs::path segment = segment_path(m_store.store(), SegmentKind::runs, watch_day(0));

  // The first 40 bytes have no newline after them, so the poll must neither deliver the entry nor
  // lose the bytes it has seen. The entry has to be longer than 40 bytes for this split.
  m_store.append(segment, entry.substr(0, 40));
  poll(state);
  EXPECT_EQ(watch_take_records(state), std::vector<HistoryId>{});
  m_store.append(segment, entry.substr(40) + "\n");
  poll(state);
  EXPECT_EQ(watch_take_records(state), std::vector<HistoryId>{run.history_id});
  // Nothing was written since the last poll, so a second delivery here would mean the finished
  // line was read again.
  poll(state);
  EXPECT_EQ(watch_take_records(state), std::vector<HistoryId>{});
}

TEST_F(HistoryWatchTest, TheLegacyIndexIsBacklogOnlyForTheWholeHistoryAndRunsGoOutOnce) {
  const std::string session = session_on("s", watch_day(0));
  // add_run puts this run in the dated index, and the legacy file below lists it too, so it can be
  // met twice.
  const domain::HistoryRunRecord run = run_of(add_run(id_on(watch_day(0), 1), session), session);
  const auto legacy_line = [&](const domain::HistoryRunRecord& record) {
    // The record's JSON text becomes the value of "record", and the brace added at the end closes
    // the outer object. The newline ends the entry.
    return R"({"session_path":"p/)" + record.session + R"(.jsonl","record":)" +
           domain::history_line_text(record) + "}\n";
  };
  const fs::path legacy = m_store.store() / ".index.jsonl";
  domain::HistoryRunRecord old = run_of(id_on(watch_day(-40), 1), session);
  m_store.append(legacy, legacy_line(run) + legacy_line(old));

  WatchState all = open(domain::HistoryWindow{domain::WindowAllTime{}});
  // The run held by both indexes appears once, ahead of the one that only the legacy file has.
  EXPECT_EQ(watch_take_records(all), (std::vector<HistoryId>{run.history_id, old.history_id}));

  WatchState today = open(WatchFromToday{});
  // The run forty days back is missing here: when starting from today, what the legacy file
  // already holds is not backlog.
  EXPECT_EQ(watch_take_records(today), std::vector<HistoryId>{run.history_id});
  domain::HistoryRunRecord later = run_of(id_on(watch_day(-39), 1), session);
  m_store.append(legacy, legacy_line(later));
  poll(today);
  // A line added to the legacy file after the open is delivered although its id is 39 days old, so
  // for this file it counts when the line was written and not which day the id names.
  EXPECT_EQ(watch_take_records(today), std::vector<HistoryId>{later.history_id});
}

// With a drain, a backlog of any size is handed over as it is read, never
// more than a batch at a time, in the order read; a drain that answers false
// stops the read where it is.
TEST_F(HistoryWatchTest, ADrainTakesTheBacklogABatchAtATime) {
  const std::string session = session_on("s", watch_day(-3));
  std::vector<HistoryId> all;
  // Together with the one event added below this makes 2 * k_watch_drain_batch + 4 items, enough
  // for two full batches and a remainder of four.
  for (unsigned i = 1; i <= 2 * k_watch_drain_batch + 3; ++i) {
    all.push_back(add_run(id_on(watch_day(-3), i), session));
  }
  // The event belongs to the last run, so it reaches the drain well before its own run does.
  const HistoryId with_event = all.back();
  m_store.add_event("p", session, event_of(with_event, 0), watch_day(-3));
  const WatchStart all_time = domain::HistoryWindow{domain::WindowAllTime{}};

  std::vector<HistoryId> delivered;
  std::size_t drains = 0;
  std::size_t largest = 0;
  const WatchDrain drain = [&](WatchState& state) -> Result<bool> {
    ++drains;
    largest = std::max(largest, state.pending_events.size() + state.pending_records.size());
    // Every event is read before the first run.
    EXPECT_TRUE(state.pending_events.empty() || delivered.empty());
    // Events count towards the batch size as well, so they are taken out here even though their
    // content is not compared.
    watch_take_events(state);
    for (const HistoryId& id : watch_take_records(state)) delivered.push_back(id);
    return true;
  };
  Result<WatchState> state =
      watch_open(m_store.store(), all_time, {.events = true}, k_watch_today, drain);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_FALSE(state->stopped);
  // The first batch is the event and k_watch_drain_batch - 1 runs, the second is
  // k_watch_drain_batch runs. Four runs are left, too few for a third call.
  EXPECT_EQ(drains, 2u);
  EXPECT_EQ(largest, k_watch_drain_batch);
  // The remainder is not passed to the drain. It stays in the returned state, and a caller that
  // skipped this step would miss the last four runs.
  for (const HistoryId& id : watch_take_records(*state)) delivered.push_back(id);
  EXPECT_EQ(delivered, all);

  drains = 0;
  Result<WatchState> stopped = watch_open(m_store.store(), all_time, {}, k_watch_today,
                                          [&](WatchState& taken) -> Result<bool> {
                                            ++drains;
                                            watch_take_records(taken);
                                            return false;
                                          });
  ASSERT_TRUE(stopped) << stopped.error().message();
  // A drain that answers false is not a failure: the open still returns a state, with `stopped`
  // set.
  EXPECT_TRUE(stopped->stopped);
  EXPECT_EQ(drains, 1u);
  // The drain emptied the queue before it answered, so an empty queue shows that nothing more was
  // read afterwards.
  EXPECT_TRUE(stopped->pending_records.empty());
}

TEST_F(HistoryWatchTest, AnIndexDirectoryOthersMayWriteToFailsThePoll) {
  // Opened before the directory's mode is changed, so the refusal has to come from the poll.
  WatchState state = open(WatchFromToday{});
  const fs::path index_dir = m_store.store() / ".index.d";
  fs::create_directories(index_dir);
  // Set explicitly because the mode of a newly created directory is reduced by the process's
  // umask.
  fs::permissions(index_dir, static_cast<fs::perms>(0777));
  const Result<void> polled = watch_poll(state);
  ASSERT_FALSE(polled);
  // The message names the directory that was refused, while the command it suggests covers the
  // whole store.
  EXPECT_EQ(polled.error().message(),
            "could not access history under `" + m_store.store().string() +
                "`: refusing the history directory " + index_dir.string() +
                ": group or others may write to it (mode 0777); fix it and the rest of " +
                m_store.store().string() + " with `chmod -R go-w " + m_store.store().string() +
                "`");
}

}  // namespace
}  // namespace tallyforge::io
