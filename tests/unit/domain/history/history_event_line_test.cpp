/*
 * Writes HistoryEventLine values and reads them back. golden_line builds the value that
 * event_line.jsonl holds, and line_value builds a short JSON line without the optional fields,
 * which the refusal tests then spoil one key at a time. The writer is run both inside a
 * HistoryLine and alone through standalone. The reader is entered from text, where the tested
 * error carries a line and column, and from a parsed value, where the tested errors carry no
 * position. Whole lines are compared, so the builders and the fixture must change together.
 */
#include "core/domain/history/history_event_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/domain/history/history_line.hpp"
#include "core/support/json/json_write.hpp"
#include "tests/unit/domain/history/history_test_records.hpp"

namespace tallyforge::domain {
namespace {

using history_test::fixture_line;
using history_test::k_id_text;
using nlohmann::json;

// Leaves output, finished_at and duration_ms unset, so the written event shows null for each of
// them next to the filled fields.
ActionEvent tool_call() {
  ActionEvent event;
  event.kind = "tool_call";
  event.name = "shell";
  // The inner pair is a two-element list that starts with a string, so nlohmann::json turns it
  // into the object {"cmd":"ls"} and not into an array.
  event.input = json{{"cmd", "ls"}};
  event.index = 0;
  event.tool_call_id = "c1";
  event.started_at = "2026-07-29T12:00:00.000Z";
  event.status = ToolCallStatus::completed;
  event.timing_source = TimingSource::provider_measured;
  return event;
}

// Has to match event_line.jsonl field for field, since one test writes this value and another
// reads the fixture back to it. The schema version is text: as a number, 1.10 would collapse into
// 1.1.
HistoryEventLine golden_line() {
  HistoryEventLine line;
  line.schema_version = "1.10";
  line.run_id = history_test::test_id();
  line.harness = "codex";
  line.variant = "work";
  line.harness_id = "codex:work";
  line.event = tool_call();
  line.session_name = validate_session_name("fix-bug");
  return line;
}

json event_value() { return {{"kind", "tool_call"}, {"index", 0}}; }

// Leaves out variant, harness_id and session_name, so a test can add or erase a single key and
// know that this key caused the result.
json line_value() {
  return {{"schema_version", "1.1"},
          {"run_id", k_id_text},
          {"harness", "codex"},
          {"event", event_value()}};
}

std::string standalone(const HistoryEventLine& line) {
  std::string out;
  support::JsonWriter writer(out);
  serialize_history_event_line(line, writer);
  return out;
}

TEST(EventLineWriter, WritesTheGoldenSessionLineAndTheStandaloneForm) {
  std::string golden = fixture_line("event_line.jsonl");
  EXPECT_EQ(history_line_text(HistoryLine(golden_line())), golden);
  // The fixture begins with {"type":"event", and the standalone form has no such key. Cutting that
  // prefix off and putting the brace back gives the expected text, so one fixture serves both
  // forms.
  EXPECT_EQ(standalone(golden_line()),
            "{" + golden.substr(std::string(R"({"type":"event",)").size()));
}

// Absent fields follow two rules. variant, harness_id, session_name and timing_source lose their
// key altogether, while status, output, finished_at and duration_ms keep theirs with the value
// null.
TEST(EventLineWriter, LeavesOutAbsentOptionalKeysAndAnAbsentTimingSource) {
  HistoryEventLine line = golden_line();
  line.variant.reset();
  line.harness_id.reset();
  line.session_name.reset();
  line.event.timing_source.reset();
  line.event.status.reset();
  EXPECT_EQ(
      standalone(line),
      std::string(R"({"schema_version":"1.10","run_id":")") + k_id_text +
          R"(","harness":"codex","event":{"kind":"tool_call","name":"shell","input":{"cmd":"ls"},)"
          R"("output":null,"index":0,"tool_call_id":"c1","started_at":"2026-07-29T12:00:00.000Z",)"
          R"("finished_at":null,"duration_ms":null,"status":null}})");
}

TEST(EventLineReader, ReadsTheGoldenLineBack) {
  std::expected<HistoryEventLine, std::string> read =
      deserialize_history_event_line(fixture_line("event_line.jsonl"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, golden_line());
}

TEST(EventLineReader, NullOptionalsReadAsAbsentAndAreNotWrittenBack) {
  json value = line_value();
  value["variant"] = nullptr;
  value["harness_id"] = nullptr;
  value["session_name"] = nullptr;
  // The line has no field for "type" or "note"; the reader must skip such keys instead of refusing
  // the line.
  value["type"] = "event";
  value["note"] = 1;
  std::expected<HistoryEventLine, std::string> read = history_event_line_from_value(value);
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->variant || read->harness_id || read->session_name);
  std::string text = standalone(*read);
  EXPECT_EQ(text.find("variant"), std::string::npos);
  EXPECT_EQ(text.find("session_name"), std::string::npos);
  EXPECT_EQ(text.find("harness_id"), std::string::npos);
}

TEST(EventLineReader, RefusesWhatTheFieldsDoNotAdmit) {
  struct Case {
    const char* name;
    json value;
    std::string error;
  };
  auto changed = [](const char* key, json field) {
    json value = line_value();
    value[key] = std::move(field);
    return value;
  };
  auto without = [](const char* key) {
    json value = line_value();
    value.erase(key);
    return value;
  };
  // Changes a key inside the nested event and then puts that event into a fresh line, so each case
  // differs from a readable line in one place.
  auto event_with = [&changed](const char* key, json field) {
    json event = event_value();
    event[key] = std::move(field);
    return changed("event", event);
  };
  // In the array form the position names the field: schema version, run id, harness, variant,
  // harness id, event, session name. Five elements end before the event and are refused, and eight
  // are one more than there are fields.
  const std::vector<Case> cases = {
      {"no event", without("event"), "missing field `event`"},
      {"no run id", without("run_id"), "missing field `run_id`"},
      {"session name upper case", changed("session_name", "Fix-bug"),
       "must be a non-empty session name of lowercase ASCII letters and digits joined by single "
       "dashes"},
      {"run id not a uuid", changed("run_id", "run-1"),
       "must be a canonical hyphenated UUID with a version between 1 and 8 and the RFC 4122 "
       "variant"},
      {"index negative", event_with("index", -1), "invalid type: integer `-1`, expected u64"},
      {"index fraction", event_with("index", 2.5),
       "invalid type: floating point `2.5`, expected u64"},
      {"status cancelled", event_with("status", "cancelled"),
       "unknown variant `cancelled`, expected one of `completed`, `failed`, `timeout`, "
       "`interrupted`"},
      {"timing source", event_with("timing_source", "measured"),
       "unknown variant `measured`, expected `provider_measured` or `stdout_observed`"},
      {"array of five", json::array({"1.1", k_id_text, "codex", nullptr, nullptr}),
       "invalid length 5, expected struct HistoryEventLine with 7 elements"},
      {"array of eight",
       json::array({"1.1", k_id_text, "codex", nullptr, nullptr, event_value(), nullptr, 1}),
       "invalid length 8, expected fewer elements in array"},
      {"a number", json(5), "invalid type: integer `5`, expected struct HistoryEventLine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::expected<HistoryEventLine, std::string> read = history_event_line_from_value(c.value);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
}

TEST(EventLineReader, AcceptsTheArrayFormAndLooseEventTexts) {
  // Six elements are enough, because only the trailing session name is missing and it reads as
  // absent. The nulls hold the places of variant and harness_id, so the event stays at its own
  // position.
  std::expected<HistoryEventLine, std::string> from_array = history_event_line_from_value(
      json::array({"1.1", k_id_text, "codex", nullptr, nullptr, event_value()}));
  ASSERT_TRUE(from_array) << from_array.error();
  std::expected<HistoryEventLine, std::string> from_object =
      history_event_line_from_value(line_value());
  ASSERT_TRUE(from_object) << from_object.error();
  EXPECT_EQ(*from_array, *from_object);

  json loose = line_value();
  // The start time is kept as plain text and not parsed, so words that are no instant still read.
  loose["event"]["started_at"] = "not a time at all";
  loose["event"]["status"] = nullptr;
  // Upper-case digits are accepted, and formatting the id must give k_id_text again.
  loose["run_id"] = "0190F5A8-7B1C-7D2E-8F3A-4B5C6D7E8F90";
  std::expected<HistoryEventLine, std::string> read = history_event_line_from_value(loose);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(fmt_history_id(read->run_id), k_id_text);
  EXPECT_NE(standalone(*read).find("\"status\":null"), std::string::npos);
}

TEST(EventLineReader, TextReaderReadsBigDurationsAndRefusesRepeatedKeys) {
  std::string text = std::string(R"({"schema_version":"1.2","run_id":")") + k_id_text +
                     R"(","harness":"codex","event":{"kind":"tool_call","index":3,)"
                     R"("duration_ms":18446744073709551616}})";
  std::expected<HistoryEventLine, std::string> read = deserialize_history_event_line(text);
  ASSERT_TRUE(read) << read.error();
  // The text holds 2^64, one more than a uint64_t can hold. The cast comes before the addition
  // because the sum would wrap to 0 in uint64_t.
  EXPECT_EQ(read->event.duration_ms,
            static_cast<support::UnixMillis>(std::numeric_limits<std::uint64_t>::max()) + 1);

  // The repeat has to be tested on text, since a parsed json object holds each key once. Column 24
  // is the closing quote of the second key, and the repeat is reported ahead of the missing
  // fields.
  std::string repeated = R"({"harness":"a","harness":"b"})";
  std::expected<HistoryEventLine, std::string> refused = deserialize_history_event_line(repeated);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "duplicate field `harness` at line 1 column 24");
}

}  // namespace
}  // namespace tallyforge::domain
