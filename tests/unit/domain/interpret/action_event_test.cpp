/*
 * Fixes the JSON form of an action event in both directions. Writing goes through a small helper
 * that returns the serialized text, and reading is tried both from a parsed JSON value and from
 * raw text, since the two entry points report some errors differently. A default event with only
 * its kind set is the shared baseline that the writing tests extend and the minimal read must
 * reproduce.
 */
#include "core/domain/interpret/action_event.hpp"

#include <gtest/gtest.h>

#include "core/support/json/json_write.hpp"

namespace tallyforge::domain {
namespace {

using nlohmann::json;

// Uses EXPECT because ASSERT can't be used in a function that returns a value; a writer that fails
// to finish is therefore reported, and the partial text is still returned.
std::string compact(const ActionEvent& event) {
  std::string out;
  support::JsonWriter writer(out);
  serialize_action_event(event, writer);
  EXPECT_TRUE(writer.finish().has_value());
  return out;
}

// Leaves all but the kind at its default, so tests that compare against it also fix those
// defaults: index 0 and the optional members unset.
ActionEvent bare_call() {
  ActionEvent event;
  event.kind = "tool_call";
  return event;
}

TEST(ActionEvent, WritesEveryKeyButAnAbsentTimingSource) {
  ActionEvent event = bare_call();
  const std::string ten_keys =
      R"({"kind":"tool_call","name":null,"input":null,"output":null,"index":0,"tool_call_id":null,)"
      R"("started_at":null,"finished_at":null,"duration_ms":null,"status":null})";
  EXPECT_EQ(compact(event), ten_keys);

  event.timing_source = TimingSource::stdout_observed;
  // Cuts the closing brace off the ten-key text and appends the eleventh key, which shows that
  // timing_source comes last.
  EXPECT_EQ(compact(event),
            ten_keys.substr(0, ten_keys.size() - 1) + R"(,"timing_source":"stdout_observed"})");
  event.timing_source.reset();
  EXPECT_EQ(compact(event), ten_keys);
}

TEST(ActionEvent, WritesInputKeysSortedAndLongDurationsWhole) {
  ActionEvent event = bare_call();
  event.input = json::parse(R"({"zeta":1,"alpha":{"y":2,"b":3}})");
  // 2^64 is one more than a 64-bit unsigned integer can hold, so the value proves that durations
  // are written in full width.
  event.duration_ms = support::UnixMillis{1} << 64;
  std::string text = compact(event);
  EXPECT_NE(text.find(R"("input":{"alpha":{"b":3,"y":2},"zeta":1})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("duration_ms":18446744073709551616)"), std::string::npos) << text;

  // The round trip reads the text directly, because parsing it into nlohmann::json first would
  // turn a number this large into a floating-point value.
  std::expected<ActionEvent, std::string> back = deserialize_action_event_text(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, event);
}

TEST(ActionEvent, ReadsObjectsAndArrays) {
  // Only kind and index are given; what is missing must come out equal to the defaults.
  std::expected<ActionEvent, std::string> minimal =
      deserialize_action_event(json::parse(R"({"kind":"tool_call","index":0})"));
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ(*minimal, bare_call());

  // Keys may come in any order, the unknown "extra" is skipped, and null means absent, so input
  // becomes nullopt and not a JSON null. The status shows the second accepted spelling of a name:
  // an object with that name as its single key and null as its value.
  auto with_nulls = deserialize_action_event(json::parse(
      R"({"index":3,"timing_source":null,"input":null,"kind":"message","extra":[1,2],"status":{"failed":null}})"));
  ASSERT_TRUE(with_nulls.has_value()) << with_nulls.error();
  EXPECT_EQ(with_nulls->index, 3u);
  EXPECT_EQ(with_nulls->input, std::nullopt);
  EXPECT_EQ(with_nulls->timing_source, std::nullopt);
  EXPECT_EQ(with_nulls->status, ToolCallStatus::failed);
  EXPECT_EQ(compact(*with_nulls).find("timing_source"), std::string::npos);

  // An array is read by position in the order the keys are written. Ten elements suffice, since
  // the eleventh, timing_source, may be left out.
  auto ten = deserialize_action_event(
      json::parse(R"(["tool_call",null,null,null,0,null,null,null,null,"completed"])"));
  ASSERT_TRUE(ten.has_value()) << ten.error();
  EXPECT_EQ(ten->status, ToolCallStatus::completed);
  EXPECT_EQ(ten->timing_source, std::nullopt);
}

TEST(ActionEvent, ReadingErrors) {
  struct Case {
    // Two rows point into the string twelve, so it has to be declared before the table and outlive
    // it.
    const char* input;
    // Picks the entry point. Only the raw text reader can see a repeated key or give a line and
    // column; json::parse has already folded duplicates and dropped positions.
    bool from_text;
    std::string error;
  };
  // One element more than the struct has. The text is 57 characters long, so the reported column
  // 57 is its closing bracket; column 33 in the duplicate-key row is likewise the final brace.
  const std::string twelve = R"(["m",null,null,null,0,null,null,null,null,null,null,null])";
  const std::vector<Case> cases = {
      {R"({"kind":"m"})", false, "missing field `index`"},
      {R"({"name":"x"})", false, "missing field `kind`"},
      {R"(["m",null,null,null,0,null,null,null,null])", false,
       "invalid length 9, expected struct ActionEvent with 11 elements"},
      {twelve.c_str(), false, "invalid length 12, expected fewer elements in array"},
      {twelve.c_str(), true, "trailing characters at line 1 column 57"},
      {R"({"kind":"m","kind":"n","index":0})", true, "duplicate field `kind` at line 1 column 33"},
      {R"("tool_call")", false, "invalid type: string \"tool_call\", expected struct ActionEvent"},
      {R"({"kind":"m","index":0,"status":"Completed"})", false,
       "unknown variant `Completed`, expected one of `completed`, `failed`, `timeout`, "
       "`interrupted`"},
      {R"({"kind":"m","index":0,"timing_source":"measured"})", false,
       "unknown variant `measured`, expected `provider_measured` or `stdout_observed`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto read = c.from_text ? deserialize_action_event_text(c.input)
                            : deserialize_action_event(json::parse(c.input));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.error);
  }
}

TEST(ActionEvent, ReadsStatusAndTimingSourceNames) {
  EXPECT_EQ(deserialize_timing_source(json::parse(R"({"stdout_observed":null})")),
            TimingSource::stdout_observed);
  EXPECT_EQ(deserialize_tool_call_status_text(R"("timeout")"), ToolCallStatus::timeout);
  // An empty object has no key that could name a variant, which is a different error from a value
  // of the wrong type.
  EXPECT_EQ(deserialize_tool_call_status(json::parse("{}")).error(),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(deserialize_tool_call_status(json::parse("5")).error(),
            "invalid type: integer `5`, expected string or map");
  // The same 5 that gives a type error as a parsed value gives a positioned syntax error when read
  // from text.
  EXPECT_EQ(deserialize_tool_call_status_text("5").error(), "expected value at line 1 column 1");
}

}  // namespace
}  // namespace tallyforge::domain
