/*
 * Covers the step between raw run data and what is written to history. normalize_run joins a run
 * record with its events, fills in what the record lacks and removes statuses that nothing
 * measured; run_line_from_record takes the run part back out. attach_run_events instead handles
 * events for a run without a full record, and sorts them by index. Two tests compare the
 * serialized JSON in full, so a change to key order or null handling shows up here.
 */
#include "core/domain/history/history_normalize.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/support/json/json_write.hpp"
#include "tests/unit/domain/history/history_test_records.hpp"

namespace tallyforge::domain {
namespace {

using history_test::k_id_text;
using history_test::minimal_run;

// Sets just the fields these tests vary. The rest keep their defaults, which the incomplete-run
// JSON below shows as null.
ActionEvent event(const char* kind, std::uint64_t index, std::optional<ToolCallStatus> status) {
  ActionEvent e;
  e.kind = kind;
  e.index = index;
  e.status = status;
  return e;
}

// The variant plays no part in the default: `codex` with variant `work` gives `codex`, not
// `codex:work`. An id that is already set is left as it is.
TEST(NormalizeRun, FillsTheHarnessIdFromTheHarnessAlone) {
  HistoryRunRecord run = minimal_run();
  run.harness = "codex";
  run.variant = "work";
  NormalizedRecord record = normalize_run(run, {});
  EXPECT_EQ(record.harness_id(), "codex");

  run.harness_id = "codex:work";
  EXPECT_EQ(normalize_run(run, {}).harness_id(), "codex:work");
}

// An empty event list is stored as an absent one, so the JSON says `"events":null` rather than
// `[]`. Other unset fields are written as null too instead of being left out.
TEST(NormalizeRun, NoEventsMeansNoEventListWrittenAsNull) {
  NormalizedRecord record = normalize_run(minimal_run(), {});
  EXPECT_FALSE(record.events);
  std::string out;
  support::JsonWriter writer(out);
  serialize_normalized_record(record, writer);
  EXPECT_EQ(
      out,
      std::string(R"({"schema_version":"1.1","history_id":")") + k_id_text +
          R"(","session":"fix-bug-20260729T120000Z-4242","name":"fix-bug",)"
          R"("project":"/home/u/proj","timestamp":"2026-07-29T12:00:00Z","harness":"claude-code",)"
          R"("harness_id":"claude-code","model":null,"prompt":"fix the bug","permission_mode":"default",)"
          R"("status":"ok","exit_code":null,"duration_ms":null,"finished_at":null,"text":null,)"
          R"("text_source":null,"usage":{"input_tokens":null,"output_tokens":null,)"
          R"("cache_read_tokens":null,"cache_write_tokens":null,"cost_usd":null},)"
          R"("session_id":null,"events":null,"failure_kind":null})");
}

// A run counts as measured when it has a start time or an observed tool time. Without either, the
// status of a `tool_result` event is cleared. The kind must match exactly, so `Tool_result` and
// `tool_results` keep theirs, as does `tool_call`.
TEST(NormalizeRun, DropsTheStatusOfToolResultsOfAnUnmeasuredRun) {
  std::vector<ActionEvent> events = {event("tool_call", 1, ToolCallStatus::completed),
                                     event("tool_result", 2, ToolCallStatus::completed),
                                     event("Tool_result", 3, ToolCallStatus::failed),
                                     event("tool_results", 4, ToolCallStatus::failed)};
  NormalizedRecord unmeasured = normalize_run(minimal_run(), events);
  ASSERT_TRUE(unmeasured.events);
  const std::vector<ActionEvent>& got = *unmeasured.events;
  EXPECT_EQ(got[0].status, ToolCallStatus::completed);
  EXPECT_EQ(got[1].status, std::nullopt);
  EXPECT_EQ(got[2].status, ToolCallStatus::failed);
  EXPECT_EQ(got[3].status, ToolCallStatus::failed);

  // Either measurement is enough alone, so each is set on its own fresh record.
  HistoryRunRecord started = minimal_run();
  started.started_at = "2026-07-29T11:59:00.000Z";
  EXPECT_EQ((*normalize_run(started, events).events)[1].status, ToolCallStatus::completed);
  HistoryRunRecord observed = minimal_run();
  observed.observed_tool_ms = 3;
  EXPECT_EQ((*normalize_run(observed, events).events)[1].status, ToolCallStatus::completed);
}

// Normalizing does not sort: indexes 3 and 1 stay in that order. The start time `x` also comes
// back as given, so it is not parsed on the way.
TEST(NormalizeRun, KeepsTheGivenOrderAndGivesBackItsRunLine) {
  HistoryRunRecord run = minimal_run();
  run.started_at = "x";
  NormalizedRecord record = normalize_run(
      run, {event("tool_call", 3, std::nullopt), event("tool_call", 1, std::nullopt)});
  EXPECT_EQ((*record.events)[0].index, 3u);
  HistoryRunRecord line = run_line_from_record(record);
  // Normalizing filled in the harness id, so the original needs the same value before the two can
  // be equal.
  run.harness_id = "claude-code";
  EXPECT_EQ(line, run);
}

// Events with equal indexes keep their order of arrival. The input indexes 3, 1, 2, 1 come out as
// 1, 1, 2, 3, with the event named `first` still ahead of `second`. No events give no run at all,
// not a run with an empty list.
TEST(AttachRunEvents, SortsByIndexStablyAndGivesNoneForNoEvents) {
  EXPECT_EQ(attach_run_events(history_test::test_id(), "codex", {}), std::nullopt);

  ActionEvent first_one = event("tool_call", 1, std::nullopt);
  first_one.name = "first";
  ActionEvent second_one = event("tool_call", 1, std::nullopt);
  second_one.name = "second";
  std::optional<IncompleteRun> run =
      attach_run_events(history_test::test_id(), "codex",
                        {event("tool_call", 3, std::nullopt), first_one,
                         event("tool_call", 2, std::nullopt), second_one});
  ASSERT_TRUE(run);
  std::vector<std::uint64_t> indexes;
  for (const ActionEvent& e : run->events) indexes.push_back(e.index);
  EXPECT_EQ(indexes, (std::vector<std::uint64_t>{1, 1, 2, 3}));
  EXPECT_EQ(run->events[0].name, "first");
  EXPECT_EQ(run->events[1].name, "second");

  std::string out;
  support::JsonWriter writer(out);
  // The members are harness, events, id, but the JSON puts the run id before the harness.
  IncompleteRun small{"codex", {event("tool_call", 0, std::nullopt)}, history_test::test_id()};
  serialize_incomplete_run(small, writer);
  EXPECT_EQ(out,
            std::string(R"({"type":"incomplete","run_id":")") + k_id_text +
                R"(","harness":"codex","events":[{"kind":"tool_call","name":null,"input":null,)"
                R"("output":null,"index":0,"tool_call_id":null,"started_at":null,)"
                R"("finished_at":null,"duration_ms":null,"status":null}]})");
}

}  // namespace
}  // namespace tallyforge::domain
