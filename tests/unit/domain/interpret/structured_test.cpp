/*
 * Checks the path from a schema text and a model's answer to a validated value or a prompt for
 * another try. compile_schema turns the text into a CompiledSchema, json_from_text finds a JSON
 * value in free text, and extract_structured_answer validates the chosen value against the schema
 * and lists the errors. retry_prompt then puts the answer and its errors into one line for the
 * next attempt. Messages are compared word for word, so a change of wording shows up here.
 */
#include "core/domain/interpret/structured.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tallyforge::domain {
namespace {

using nlohmann::json;

// For schemas that are expected to compile; a refusal is reported with its reason. Refusals that
// are expected are tested on compile_schema directly.
CompiledSchema compiled(std::string_view text) {
  auto schema = compile_schema(text);
  EXPECT_TRUE(schema.has_value()) << (schema ? "" : schema.error().reason);
  return std::move(*schema);
}

// Text that is no JSON and JSON that is no schema get different prefixes. Positions count from
// one: the first object of the second case takes columns 1 to 8, so the trailing one is reported
// at column 10. A reference with no target is refused at compile time, before any value is
// checked.
TEST(CompileSchema, RefusesTextThatIsNotJsonOrNotASchema) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"{", "schema is not valid JSON: EOF while parsing an object at line 1 column 1"},
      {R"({"a": 1} {"b": 2})", "schema is not valid JSON: trailing characters at line 1 column 10"},
      {R"({"type": 5})",
       "not a valid JSON Schema: the keyword \"type\" at \"#\" must be a type name or an array of "
       "type names: 5"},
      {R"({"properties": {"a": {"$ref": "#/$defs/a"}}})",
       "not a valid JSON Schema: the reference \"#/$defs/a\" at \"#/properties/a\" cannot be "
       "resolved: nothing is at \"/$defs/a\" in \"\""},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    const auto schema = compile_schema(text);
    // error() may be read only when there is no value, so the test has to stop here otherwise.
    ASSERT_FALSE(schema.has_value());
    EXPECT_EQ(schema.error().reason, reason);
  }
}

// Only object keys are sorted. Arrays keep their order, so required stays ["b","a"].
TEST(CompileSchema, WritesTheSchemaBackOnOneLineWithSortedKeys) {
  const auto schema = compiled(
      "{\n  \"type\": \"object\",\n  \"required\": [\"b\", \"a\"],\n"
      "  \"properties\": {\"b\": {\"type\": \"string\"}, \"a\": {}}\n}\n");
  EXPECT_EQ(
      schema.schema_text,
      R"({"properties":{"a":{},"b":{"type":"string"}},"required":["b","a"],"type":"object"})");
  EXPECT_EQ(schema.schema, json::parse(schema.schema_text));
}

TEST(JsonFromText, FindsTheValueInAnswers) {
  // Nesting as deep as the rest of a harness's output may go, and one level more.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // One level to begin with, and the loop wraps it 511 times, which makes 512, equal to
  // nested(512). json::array is spelled out so that each pass adds a level and does not just copy
  // the value.
  json deepest = json::array();
  for (std::size_t i = 1; i < 512; ++i) deepest = json::array({deepest});
  // The whole trimmed text is tried first, then the first fenced block, then the first bracket in
  // the prose. A brace inside a string does not end a value, as the row with "}" shows. In the
  // [note 1] row the first bracket opens no valid JSON, so the object after it is not found
  // either.
  const std::vector<std::pair<std::string, std::optional<json>>> cases{
      {"  {\"a\": 1}\n", json{{"a", 1}}},
      {"\u00a0\"just a string\"\u2028", json("just a string")},
      {"Here it is:\n```json\n{\"a\": 1}\n```\nAnything else?", json{{"a", 1}}},
      {"The answer is {\"a\": 1} as you asked.", json{{"a", 1}}},
      {"Result:\n```\nthe object {\"a\": 2} is it\n```", json{{"a", 2}}},
      {"Two blocks\n```json\n[1, 2]\n```\n```json\n{\"b\": 1}\n```", json{1, 2}},
      // No line break after the fence, or no closing fence: the first bracket of the whole text.
      {"```json {\"a\": 3}```", json{{"a", 3}}},
      {"Start\n```json\n{\"a\": 4}\nand it never closes", json{{"a", 4}}},
      {"Value: {\"a\": \"}\", \"b\": [1]} done", json{{"a", "}"}, {"b", {1}}}},
      // Only the first bracket is tried.
      {"See [note 1], then {\"a\": 1}", std::nullopt},
      {"Result:\n```\nno value in here\n```", std::nullopt},
      {"{\"a\": 1", std::nullopt},
      {"no JSON at all", std::nullopt},
      {" \n\t ", std::nullopt},
      // Read leniently, as harness output: a repeated key keeps its last value.
      {R"({"answer":"x","n":5,"n":6})", json{{"answer", "x"}, {"n", 6}}},
      {"Here:\n```json\n{\"n\": 5, \"n\": 6}\n```", json{{"n", 6}}},
      {"The answer is {\"n\": 5, \"n\": 6} as you asked.", json{{"n", 6}}},
      {nested(512), deepest},
      {"Deep: " + nested(512) + " done", deepest},
      {nested(513), std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(json_from_text(text), expected);
  }
}

// The value comes from the structured_output member of stdout when native is set and that member
// is usable, and otherwise from the answer text. Whichever is chosen goes through the same
// validation.
TEST(ExtractStructuredAnswer, ValidatesTheValueFoundAndListsEveryError) {
  const auto schema = compiled(R"({"type": "object", "required": ["name"],
                                   "properties": {"age": {"type": "integer", "minimum": 0}}})");
  const std::string result_line = R"({"type":"result","structured_output":{"name":"x","age":3}})";
  struct Case {
    std::string label;
    // Whether stdout may be searched for a native result at all.
    bool native;
    std::string answer;
    std::string stdout_text;
    // A value that breaks the schema is still returned, next to its errors; nullopt means that
    // none was found.
    std::optional<json> value;
    std::vector<std::string> errors;
  };
  // Two result lines are not one JSON object, so that row uses the answer's "z". The age -2.5
  // breaks both minimum and type, and both errors are listed, each with the path /age. Finding no
  // value counts as an error too, so the list is not empty then.
  const std::vector<Case> cases{
      {"native member wins over the answer",
       true,
       "not json",
       "  " + result_line + "\n",
       json{{"name", "x"}, {"age", 3}},
       {}},
      {"native null member falls back to the answer",
       true,
       R"({"name": "y"})",
       R"({"type":"result","structured_output":null})",
       json{{"name", "y"}},
       {}},
      {"native result read leniently",
       true,
       "not json",
       R"({"type":"result","structured_output":{"name":"a"},"structured_output":{"name":"b"}})",
       json{{"name", "b"}},
       {}},
      {"a stream of lines is not one result object",
       true,
       R"({"name": "z"})",
       result_line + "\n" + result_line,
       json{{"name", "z"}},
       {}},
      {"without native schema stdout is not read",
       false,
       "{}",
       result_line,
       json::object(),
       {"missing required property \"name\""}},
      {"two failed constraints give two errors",
       false,
       R"(Here: {"name": "n", "age": -2.5})",
       "",
       json{{"name", "n"}, {"age", -2.5}},
       {"/age: number is less than the minimum 0: -2.5",
        "/age: value is not of type \"integer\": -2.5"}},
      {"no value at all",
       false,
       "I cannot do that.",
       "",
       std::nullopt,
       {"no JSON value could be extracted from the response"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto answer = extract_structured_answer(schema, c.native, c.answer, c.stdout_text);
    EXPECT_EQ(answer.value, c.value);
    EXPECT_EQ(answer.errors, c.errors);
    // Having a value is not enough: the "{}" row has one but lacks the name, so it is not valid.
    EXPECT_EQ(answer.valid(), c.value.has_value() && c.errors.empty());
  }
}

// Each run of whitespace in the answer, including line breaks, tabs and U+2028, becomes one space
// and the ends are trimmed. Errors are joined with "; " and keep their own text.
TEST(RetryPrompt, RepeatsTheAnswerOnOneLineWithItsErrors) {
  const std::string schema_text = R"({"type":"object"})";
  EXPECT_EQ(
      retry_prompt(schema_text, "  Sure!\n\n  Here:\u2028 [1,\t2]\r\n",
                   {"value is not of type \"object\": [1,2]", "second error"}),
      "Your previous response did not conform to the required JSON Schema. Previous response: "
      "Sure! Here: [1, 2] -- Validation errors: value is not of type \"object\": [1,2]; second "
      "error. Respond again with ONLY a single JSON value that strictly conforms to this JSON "
      "Schema (no prose, no code fences): {\"type\":\"object\"}");
  // An empty answer leaves two spaces before the dashes, and an empty error list is replaced by a
  // fixed reason in parentheses.
  EXPECT_EQ(
      retry_prompt(schema_text, "", {}),
      "Your previous response did not conform to the required JSON Schema. Previous response: "
      " -- Validation errors: (no JSON value could be extracted from the response). Respond "
      "again with ONLY a single JSON value that strictly conforms to this JSON Schema (no "
      "prose, no code fences): {\"type\":\"object\"}");
}

}  // namespace
}  // namespace tallyforge::domain
