/*
 * Checks how history records of schema 0.1 to 0.3 become records of version 1.10.
 * `convert_legacy_record` takes the JSON value and a name for the place it was read from, and
 * returns either a normalized record or the first error. `converted_history_lines` then spreads
 * that record over event lines followed by a run line, and those must survive writing and reading.
 * The cases start from one valid record and change a member or two, so that a refusal can be
 * traced to the change.
 */
#include "core/domain/history/history_legacy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/domain/history/history_line.hpp"
#include "core/domain/history/history_run_line.hpp"

namespace tallyforge::domain {
namespace {

using Json = nlohmann::json;

// Carried by the base record at every version, but honoured from 0.2 on; at 0.1 the result must
// not show it.
constexpr const char* k_own_id = "4b5cb3f1-0a1e-4c2d-9e8f-7a6b5c4d3e2f";  // version 4
// Part of the name that the two ids below are hashed from. Changing this path means computing both
// again.
constexpr const char* k_place = "proj/fix-bug-20260729T120000Z-4242.jsonl";
// python3 -c 'import uuid; print(uuid.uuid5(uuid.NAMESPACE_OID, "<place>:3"))', and ":4".
constexpr const char* k_line3_id = "224acc93-1191-56c4-b706-41fc7d56f7e1";
constexpr const char* k_line4_id = "7a35347f-f554-5749-950b-db8508c33c54";

// A legacy record of a claude-code run without telemetry: it converts at
// every version.
Json record(const char* version) {
  // Complete enough to pass at 0.1, 0.2 and 0.3, so each test has to spell out only what it
  // changes. There is no `harness_id` and no `events`, which lets the tests see how their absence
  // is handled.
  return {{"schema_version", version},
          {"history_id", k_own_id},
          {"session", "fix-bug-20260729T120000Z-4242"},
          {"name", "fix-bug"},
          {"labels", {{"team", "core"}}},
          {"project", "/home/u/proj"},
          {"timestamp", "2026-07-29T12:00:00Z"},
          {"harness", "claude-code"},
          {"prompt", "fix the bug"},
          {"permission_mode", "default"},
          {"status", "ok"},
          {"usage", Json::object()}};
}

// The value is taken as a copy, so calls can be nested and the record passed in stays as it was.
// An existing key is replaced.
Json with(Json value, const std::string& key, Json member) {
  value[key] = std::move(member);
  return value;
}

// Removes the key altogether, which is a different input from setting it to null; some tests need
// both.
Json without(Json value, const std::string& key) {
  value.erase(key);
  return value;
}

// The index is whatever the caller passes, with no tie to the position in the list, so tests can
// build lists that are out of order.
Json event(std::uint64_t index, const char* kind = "tool_call") {
  return {{"kind", kind}, {"name", "shell"}, {"input", {{"cmd", "ls"}}}, {"index", index}};
}

// Uses the production helper to join path and line number, so the derived ids also check that
// joining.
std::string place(int line) { return legacy_id_name(k_place, static_cast<std::uint64_t>(line)); }

// The order of checks is part of the contract. A record of version 9.9 without `prompt` reports
// the missing field, so the shape is read before the version is judged. With `usage` and
// `permission_mode` both gone, the one that comes first in field order is named.
TEST(HistoryLegacy, RefusalsCarryTheFirstErrorInTheirOrder) {
  // The NUL is appended separately because a literal containing one would be cut off there when
  // converted to a string.
  std::string nul_project("/home/u/p");
  nul_project.push_back('\0');
  // Versions are compared as exact text, so `0.10` and `0.1 ` with a space are not taken for 0.1.
  // The exit code 2147483648 is one more than a signed 32-bit integer can hold. An id set to null
  // counts as missing, while labels set to null are a type error. The last group reads well as
  // legacy input but breaks a rule of the current run line, so the conversion refuses it instead
  // of returning a record that could not be read later.
  const struct {
    const char* name;
    Json value;
    std::string error;
  } cases[] = {
      {"version 0.4", record("0.4"), "unsupported legacy history schema version `0.4`"},
      {"version 1.0", record("1.0"), "unsupported legacy history schema version `1.0`"},
      {"version 0.10", record("0.10"), "unsupported legacy history schema version `0.10`"},
      {"trailing space", record("0.1 "), "unsupported legacy history schema version `0.1 `"},
      {"reading comes before the version", without(record("9.9"), "prompt"),
       "missing field `prompt`"},
      {"first missing in field order", without(without(record("0.2"), "usage"), "permission_mode"),
       "missing field `permission_mode`"},
      {"0.2 without id", without(record("0.2"), "history_id"),
       "legacy history record is missing `history_id`"},
      {"0.3 without id", with(record("0.3"), "history_id", nullptr),
       "legacy history record is missing `history_id`"},
      {"bad id", with(record("0.2"), "history_id", "not-an-id"),
       "must be a canonical hyphenated UUID with a version between 1 and 8 and the RFC 4122 "
       "variant"},
      {"0.1 label still checked", with(record("0.1"), "labels", {{"a b", "x"}}),
       "invalid history label key `a b`: expected 1-64 ASCII letters, digits, `.`, `_`, or `-`, "
       "beginning with a letter or digit"},
      {"labels null", with(record("0.2"), "labels", nullptr), "invalid type: null, expected a map"},
      {"exit code beyond i32", with(record("0.2"), "exit_code", 2147483648LL),
       "invalid value: integer `2147483648`, expected i32"},
      {"negative duration", with(record("0.2"), "duration_ms", -1),
       "invalid value: integer `-1`, expected u128"},
      {"events not a list", with(record("0.2"), "events", Json::object()),
       "invalid type: map, expected a sequence"},
      {"event without index",
       with(record("0.2"), "events", Json::array({without(event(0), "index")})),
       "missing field `index`"},
      {"NUL in a path text", with(record("0.2"), "project", nul_project),
       "must be a text without NUL characters"},
      {"not a record", Json("text"),
       "invalid type: string \"text\", expected struct HistoryRecordWire"},
      {"short array", Json::array({"0.2", k_own_id}),
       "invalid length 2, expected struct HistoryRecordWire with 31 elements"},
      // The same content converts at 0.2 (below); a codex run must have timing.
      {"0.3 incomplete telemetry", with(record("0.3"), "harness", "codex"),
       "history schema v0.3 record has incomplete telemetry"},
      // Left as they stand, these would become lines no reader accepts.
      {"invalid variant, no harness_id", with(record("0.2"), "variant", "bad variant"),
       "legacy history record does not convert to a history line that reads back under schema "
       "v1.10"},
      {"mismatched harness_id", with(record("0.2"), "harness_id", "codex"),
       "legacy history record does not convert to a history line that reads back under schema "
       "v1.10"},
      {"finish without start", with(record("0.1"), "finished_at", "2026-07-29T12:00:05Z"),
       "legacy history record does not convert to a history line that reads back under schema "
       "v1.10"},
      {"error on a successful run", with(record("0.2"), "error", "boom"),
       "legacy history record does not convert to a history line that reads back under schema "
       "v1.10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same place serves every case, as none of the expected messages depends on it.
    std::expected<NormalizedRecord, std::string> converted =
        convert_legacy_record(c.value, place(3));
    ASSERT_FALSE(converted.has_value());
    EXPECT_EQ(converted.error(), c.error);
  }
}

TEST(HistoryLegacy, VersionZeroOneDerivesItsIdFromItsPlaceAndDropsLabels) {
  std::expected<NormalizedRecord, std::string> first =
      convert_legacy_record(record("0.1"), place(3));
  ASSERT_TRUE(first) << first.error();
  // The record brings its own valid id, yet the derived one is expected: at 0.1 the id comes from
  // the place alone. The constant was computed outside this code, so a change in the hashing or in
  // the name format shows up here.
  EXPECT_EQ(fmt_history_id(first->run.history_id), k_line3_id);
  EXPECT_EQ(first->run.schema_version, "1.10");
  // Labels of a 0.1 record do not reach the result, though they are still checked: the refusal
  // table has a 0.1 record turned down for the label key `a b`.
  EXPECT_TRUE(first->run.labels.empty());

  // Converting the same record from the same place twice must give equal results, id included. A
  // random id would make each run of a migration produce different records.
  EXPECT_EQ(convert_legacy_record(record("0.1"), place(3)), first);
  std::expected<NormalizedRecord, std::string> elsewhere =
      convert_legacy_record(without(record("0.1"), "history_id"), place(4));
  ASSERT_TRUE(elsewhere) << elsewhere.error();
  EXPECT_EQ(fmt_history_id(elsewhere->run.history_id), k_line4_id);
  // The file is part of the name too, so records on the same line of two files do not collide.
  EXPECT_NE(convert_legacy_record(record("0.1"), "other/file.jsonl:3")->run.history_id,
            first->run.history_id);
}

TEST(HistoryLegacy, LaterVersionsKeepIdAndLabelsAndFillHarnessId) {
  for (const char* version : {"0.2", "0.3"}) {
    SCOPED_TRACE(version);
    // A key the reader does not know is ignored here rather than refused.
    std::expected<NormalizedRecord, std::string> converted =
        convert_legacy_record(with(record(version), "unknown_key", 1), place(3));
    ASSERT_TRUE(converted) << converted.error();
    EXPECT_EQ(fmt_history_id(converted->run.history_id), k_own_id);
    EXPECT_EQ(converted->run.labels, (HistoryLabels{{"team", "core"}}));
    // The record has no `harness_id`; without a variant it is filled with the plain harness name.
    EXPECT_EQ(converted->harness_id(), "claude-code");
    EXPECT_EQ(converted->run.schema_version, "1.10");
  }
  // Without timing a codex run passes at 0.2, which has no telemetry check.
  EXPECT_TRUE(convert_legacy_record(with(record("0.2"), "harness", "codex"), place(3)));
}

TEST(HistoryLegacy, EventsKeepTheirOrderIndexesAndAbsence) {
  // Missing and null events both mean that none were recorded, which stays distinct from an empty
  // list, meaning that there were none.
  EXPECT_EQ(convert_legacy_record(record("0.2"), place(3))->events, std::nullopt);
  EXPECT_EQ(convert_legacy_record(with(record("0.2"), "events", nullptr), place(3))->events,
            std::nullopt);
  EXPECT_EQ(convert_legacy_record(with(record("0.2"), "events", Json::array()), place(3))->events,
            std::vector<ActionEvent>());

  // The indexes 7, 2, 4 are neither sorted nor contiguous, so sorting or renumbering during
  // conversion would show.
  std::expected<NormalizedRecord, std::string> converted = convert_legacy_record(
      with(record("0.2"), "events", Json::array({event(7), event(2), event(4)})), place(3));
  ASSERT_TRUE(converted) << converted.error();
  ASSERT_TRUE(converted->events);
  std::vector<std::uint64_t> indexes;
  for (const ActionEvent& e : *converted->events) indexes.push_back(e.index);
  EXPECT_EQ(indexes, (std::vector<std::uint64_t>{7, 2, 4}));
}

TEST(HistoryLegacy, ArrayFormsNeedOnlyTheirLeadingValues) {
  // 29 values: through "failure_kind", the id and events null.
  Json fields =
      Json::array({"0.1",
                   nullptr,
                   "fix-bug-20260729T120000Z-4242",
                   "fix-bug",
                   Json::object(),
                   "/home/u/proj",
                   "2026-07-29T12:00:00Z",
                   "claude-code",
                   nullptr,
                   nullptr,
                   nullptr,
                   nullptr,
                   "fix the bug",
                   "default",
                   "ok",
                   0,
                   1200U,
                   nullptr,
                   nullptr,
                   nullptr,
                   nullptr,
                   nullptr,
                   nullptr,
                   "done",
                   nullptr,
                   Json::object(),
                   nullptr,
                   Json::array({Json::array({"tool_call", "shell", nullptr, nullptr, 3U})}),
                   nullptr});
  // Values are matched by position: the sixteenth, 0, arrives as the exit code and the
  // twenty-fourth as the text. The array stops at 29 of 31 values, so the last two may be left
  // out, whereas the two-value array in the refusal table is too short.
  std::expected<NormalizedRecord, std::string> converted = convert_legacy_record(fields, place(3));
  ASSERT_TRUE(converted) << converted.error();
  EXPECT_EQ(converted->run.exit_code, 0);
  EXPECT_EQ(converted->run.text, "done");
  // The size is asserted before `front()` is called, which is undefined on an empty vector.
  ASSERT_TRUE(converted->events && converted->events->size() == 1);
  EXPECT_EQ(converted->events->front().index, 3U);

  // The index is the fifth value of an event, so four values end just before it and are refused,
  // although the six positions after it may be left out.
  EXPECT_EQ(read_legacy_event(Json::array({"tool_call", "shell", nullptr, nullptr})).error(),
            "invalid length 4, expected struct LegacyActionEvent with 11 elements");
  // Three more values turn 29 into 32, one beyond the 31 fields. Surplus values are an error even
  // when they are null.
  Json too_long = fields;
  too_long.push_back(nullptr);
  too_long.push_back(nullptr);
  too_long.push_back(nullptr);
  EXPECT_EQ(convert_legacy_record(too_long, place(3)).error(),
            "invalid length 32, expected fewer elements in array");
}

// Every line a conversion leads to must read back: the migration writes them
// in place of a line that did.
TEST(HistoryLegacy, ConvertedLinesReadBack) {
  // A variant without harness_id gets the one spelling readers accept.
  Json variant = with(with(record("0.2"), "variant", "work"), "events",
                      Json::array({event(0), event(1, "tool_result"), event(2)}));
  std::expected<NormalizedRecord, std::string> converted = convert_legacy_record(variant, place(3));
  ASSERT_TRUE(converted) << converted.error();
  // The id joins harness and variant with a colon. A variant that breaks the naming rule has no
  // valid spelling, which is why `bad variant` is refused in the table above.
  EXPECT_EQ(converted->harness_id(), "claude-code:work");

  // Three events become four lines: the events in order, then the run.
  std::vector<HistoryLine> lines = converted_history_lines(*converted);
  // The size is asserted first because the checks below index up to `lines[3]`.
  ASSERT_EQ(lines.size(), 4U);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    // The line goes out as text and comes back through the reader, and the whole result is
    // compared, so a field lost or altered on the way is noticed even if the line still parses.
    std::expected<HistoryLine, std::string> back = parse_history_line(history_line_text(lines[i]));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, lines[i]);
  }
  // An event line repeats the run id, variant and harness id of its run, so it can be attributed
  // without the run line, which comes after it.
  const auto& first_event = std::get<HistoryEventLine>(lines[0]);
  EXPECT_EQ(first_event.schema_version, "1.10");
  EXPECT_EQ(first_event.run_id, converted->run.history_id);
  EXPECT_EQ(first_event.variant, "work");
  EXPECT_EQ(first_event.harness_id, "claude-code:work");
  EXPECT_EQ(first_event.session_name, std::nullopt);
  // The events were numbered 0, 1, 2 in list order, so the third line holds index 2.
  EXPECT_EQ(std::get<HistoryEventLine>(lines[2]).event.index, 2U);
  // The run line closes the group and equals what `run_line_from_record` builds on its own, so
  // both ways of getting it must agree.
  EXPECT_EQ(std::get<HistoryRunRecord>(lines[3]), run_line_from_record(*converted));
}

}  // namespace
}  // namespace tallyforge::domain
