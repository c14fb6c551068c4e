// What the conformance suite does not pin down: the errors' locations and
// texts, compile failures, remote documents, ECMA-262 pattern semantics and
// the guards against schemas that would never finish.
#include "core/support/json_schema/json_schema.hpp"

#include "core/support/json_schema/json_schema_regex.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tallyforge::support {
namespace {

using nlohmann::json;

JsonSchema compiled(const json& schema, const SchemaOptions& options = {}) {
  auto result = JsonSchema::compile(schema, options);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message);
  return std::move(*result);
}

std::vector<std::string> described(const JsonSchema& schema, const json& instance) {
  std::vector<std::string> lines;
  for (const auto& error : schema.validate(instance)) lines.push_back(describe(error));
  return lines;
}

TEST(JsonSchema, ListsEveryErrorWithItsLocations) {
  const auto schema = compiled(json::parse(R"({
    "type": "object",
    "required": ["name", "age"],
    "properties": {
      "name": {"type": "string"},
      "age": {"$ref": "#/$defs/count"},
      "tags": {"type": "array", "items": {"type": "string"}}
    },
    "additionalProperties": false,
    "$defs": {"count": {"type": "integer", "minimum": 0}}
  })"));
  const auto errors =
      schema.validate(json::parse(R"({"age": -1, "tags": ["a", 2], "extra": true})"));
  struct Expected {
    std::string instance;
    std::string keyword;
    std::string message;
  };
  const std::vector<Expected> expected{
      {"", "/additionalProperties", "additional property is not allowed: \"extra\""},
      {"/age", "/properties/age/$ref/minimum", "number is less than the minimum 0: -1"},
      {"/tags/1", "/properties/tags/items/type", "value is not of type \"string\": 2"},
      {"", "/required", "missing required property \"name\""},
  };
  ASSERT_EQ(errors.size(), expected.size());
  for (std::size_t i = 0; i < errors.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(errors[i].instance_location, expected[i].instance);
    EXPECT_EQ(errors[i].keyword_location, expected[i].keyword);
    EXPECT_EQ(errors[i].message, expected[i].message);
  }
  EXPECT_FALSE(schema.is_valid(json::parse(R"({"age": -1})")));
  EXPECT_TRUE(schema.is_valid(json::parse(R"({"name": "x", "age": 3})")));
}

TEST(JsonSchema, DescribesEachKindOfFailure) {
  struct Case {
    std::string schema;
    std::string instance;
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases{
      {R"({"type": ["string", "null", "array"]})",
       "1.5",
       {"value is not of type \"string\", \"null\" or \"array\": 1.5"}},
      {R"({"enum": [1, "two"]})", "3", {"value is not one of [1,\"two\"]: 3"}},
      {R"({"const": {"a": 1}})", R"({"a": 2})", {"value is not the constant {\"a\":1}: {\"a\":2}"}},
      {R"({"anyOf": [{"type": "string"}, {"minimum": 5}]})",
       "2",
       {"value does not match any of the \"anyOf\" schemas: 2"}},
      {R"({"oneOf": [{"minimum": 1}, {"maximum": 9}]})",
       "5",
       {"value matches more than one of the \"oneOf\" schemas (0 and 1): 5"}},
      {R"({"not": {"type": "null"}})", "null", {"value must not match the \"not\" schema: null"}},
      {R"({"if": {"type": "integer"}, "then": {"multipleOf": 2}, "else": {"type": "string"}})",
       "3",
       {"number is not a multiple of 2: 3"}},
      {R"({"contains": {"type": "string"}})",
       "[1]",
       {"array has no item that matches the \"contains\" schema: [1]"}},
      {R"({"contains": {"type": "string"}, "minContains": 2, "maxContains": 3})",
       R"(["a", 1])",
       {"array has 1 items that match the \"contains\" schema, fewer than 2: [\"a\",1]"}},
      {R"({"uniqueItems": true})", "[1, 2, 1.0]", {"array items 0 and 2 are equal: [1,2,1.0]"}},
      {R"({"minLength": 2, "maxLength": 3})",
       R"("é")",
       {"string is shorter than 2 characters: \"é\""}},
      {R"({"maxLength": 1})", R"("ab")", {"string is longer than 1 character: \"ab\""}},
      {R"({"pattern": "^[a-z]+$"})",
       R"("A1")",
       {"string does not match the pattern \"^[a-z]+$\": \"A1\""}},
      {R"({"exclusiveMaximum": 3, "minimum": 1})", "[3, 0, 3.0]", {}},
      {R"({"items": {"exclusiveMaximum": 3, "minimum": 1}})",
       "[3, 0]",
       {"/0: number is greater than or equal to the exclusive maximum 3: 3",
        "/1: number is less than the minimum 1: 0"}},
      {R"({"minItems": 2, "maxProperties": 1})", "[1]", {"array has fewer than 2 items: [1]"}},
      {R"({"maxProperties": 1})",
       R"({"a": 1, "b": 2})",
       {"object has more than 1 property: {\"a\":1,\"b\":2}"}},
      {R"({"dependentRequired": {"card": ["address"]}})",
       R"({"card": 1})",
       {"property \"address\" is required when \"card\" is present"}},
      {R"({"properties": {"a": true}, "unevaluatedProperties": false})",
       R"({"a": 1, "b": 2})",
       {"unevaluated property is not allowed: \"b\""}},
      {R"({"prefixItems": [true], "items": false})",
       "[1, 2, 3]",
       {"array has more than 1 item: [1,2,3]"}},
      {R"({"prefixItems": [true], "unevaluatedItems": false})",
       "[1, 2]",
       {"unevaluated item at index 1 is not allowed: 2"}},
      {R"({"propertyNames": {"maxLength": 2}})",
       R"({"abc": 1})",
       {"property name does not match the \"propertyNames\" schema: \"abc\""}},
      {R"({"properties": {"a": false}})", R"({"a": [1]})", {"/a: no value is allowed here: [1]"}},
      {R"({"const": "x"})",
       json(std::string(100, 'y')).dump(),
       {"value is not the constant \"x\": \"" + std::string(79, 'y') + "…"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    EXPECT_EQ(described(compiled(json::parse(c.schema)), json::parse(c.instance)), c.errors);
  }
}

TEST(JsonSchema, RefusesMalformedSchemasWithAReason) {
  const std::vector<std::pair<const char*, std::string>> cases{
      {R"({"type": 5})",
       "the keyword \"type\" at \"#\" must be a type name or an array of type names: 5"},
      {R"({"properties": {"a": {"minLength": -1}}})",
       "the keyword \"minLength\" at \"#/properties/a\" must be a non-negative integer: -1"},
      {R"({"allOf": []})",
       "the keyword \"allOf\" at \"#\" must be a non-empty array of schemas: []"},
      {R"({"items": 3})", "the schema at \"#/items\" must be an object or a boolean: 3"},
      {R"({"$ref": "#/$defs/missing"})",
       "the reference \"#/$defs/missing\" at \"#\" cannot be resolved: nothing is at "
       "\"/$defs/missing\" in \"\""},
      {R"({"$ref": "https://example.com/other.json"})",
       "the reference \"https://example.com/other.json\" at \"#\" cannot be resolved: no document "
       "is known for \"https://example.com/other.json\""},
      {R"({"pattern": "(?<=a+)b"})",
       "the keyword \"pattern\" at \"#\" has an unusable pattern: \"(?<=a+)b\" (pattern "
       "\"(?<=a+)b\" cannot be used: lookbehind assertion is not fixed length)"},
      {R"j({"pattern": "(*ACCEPT)"})j",
       "the keyword \"pattern\" at \"#\" has an unusable pattern: \"(*ACCEPT)\" (pattern "
       "\"(*ACCEPT)\" cannot be used: nothing to repeat before \"*\")"},
      {R"({"patternProperties": {"[z-a]": true}})",
       "the keyword \"patternProperties\" at \"#\" has an unusable pattern: \"[z-a]\" (pattern "
       "\"[z-a]\" cannot be used: range out of order in character class)"},
  };
  for (const auto& [schema, message] : cases) {
    SCOPED_TRACE(schema);
    const auto result = JsonSchema::compile(json::parse(schema));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, message);
  }
}

TEST(JsonSchema, FetchesRemoteDocumentsThroughTheResolver) {
  int calls = 0;
  SchemaOptions options;
  options.resolver = [&calls](std::string_view uri) -> std::optional<json> {
    ++calls;
    if (uri == "https://example.com/defs.json")
      return json::parse(R"({"$defs": {"id": {"type": "integer"}}})");
    if (uri == "https://example.com/broken.json") throw std::runtime_error("disk on fire");
    return std::nullopt;
  };
  const auto schema = compiled(json::parse(R"({
    "$id": "https://example.com/root.json",
    "properties": {"a": {"$ref": "defs.json#/$defs/id"}, "b": {"$ref": "defs.json#/$defs/id"}}
  })"),
                               options);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(described(schema, json::parse(R"({"a": 1, "b": "x"})")),
            std::vector<std::string>{"/b: value is not of type \"integer\": \"x\""});

  const auto broken =
      JsonSchema::compile(json::parse(R"({"$ref": "https://example.com/broken.json"})"), options);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(
      broken.error().message,
      "the reference \"https://example.com/broken.json\" at \"#\" cannot be resolved: fetching "
      "\"https://example.com/broken.json\" failed: disk on fire");
}

TEST(JsonSchema, PicksTheDraftFromDollarSchemaOrTheOptions) {
  // Draft 7 ignores the siblings of $ref; 2020-12 applies them too.
  const json schema =
      json::parse(R"({"$defs": {"s": {"type": "string"}}, "$ref": "#/$defs/s", "maxLength": 1})");
  EXPECT_FALSE(compiled(schema).is_valid("ab"));
  EXPECT_TRUE(compiled(schema, SchemaOptions{SchemaDraft::draft7, {}}).is_valid("ab"));
  json draft7 = schema;
  draft7["$schema"] = "http://json-schema.org/draft-07/schema#";
  EXPECT_TRUE(compiled(draft7).is_valid("ab"));
  // A draft's own metaschema is built in.
  const auto meta =
      compiled(json::parse(R"({"$ref": "https://json-schema.org/draft/2020-12/schema"})"));
  EXPECT_TRUE(meta.is_valid(json::parse(R"({"type": "string"})")));
  EXPECT_FALSE(meta.is_valid(json::parse(R"({"type": 5})")));
}

TEST(JsonSchema, MatchesPatternsAsEcmaScriptDoes) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const std::vector<Case> cases{
      {R"(^\d$)", "\u0663", false},  // \d is ASCII only
      {R"(^\s$)", "\u00a0", true},   // \s covers Unicode white space
      {R"(^\s$)", "\v", true},
      {R"(^\S$)", "\u2028", false},
      {R"(^.$)", "\u2028", false},  // "." stops at every line terminator
      {R"(^.$)", "\r", false},
      {R"(^[^]$)", "\n", true},
      {R"(^\u00e9$)", "\u00e9", true},
      {R"(^\uD83D\uDE00$)", "\U0001F600", true},  // a surrogate pair is one code point
      {R"(^\u{1F600}$)", "\U0001F600", true},
      {R"(^\cJ$)", "\n", true},
      {R"(^\p{Letter}+$)", "\u03c0a", true},
      {R"(^\p{Lu}$)", "a", false},
      {R"(^(?<year>\d{4})-\d\d$)", "2024-01", true},
      {R"(^[\w\s]+$)", "a b", true},
      {R"(^\/\-$)", "/-", true},
      {R"(^\e$)", "e", true},   // an unknown escaped letter is the letter
      {R"(a$)", "a\n", false},  // "$" is the end of the text only
      // Look-around and back-references.
      {R"(^(?=.*\d)(\w)\1\d$)", "aa1", true},
      {R"(^(?=.*\d)(\w)\1\d$)", "ab1", false},
      {R"((?<=\$)\d)", "$5", true},
      {R"(^(?!ab)\w+$)", "abc", false},
      {R"(^(?<!a)b)", "b", true},
      {R"(^(?<c>.)\k<c>$)", "xx", true},
      {R"(^(?:(a)|b)\1$)", "b", true},  // a group that did not match is the empty text
      // \N names a group when there is one, else it is an octal escape.
      {R"(^\101$)", "A", true},
      {R"(^\1$)", "\x01", true},
      {R"(^\8$)", "8", true},
      {R"(^(a)\10$)", "a\b", true},
      // \w, \d and \b are ASCII, \v is one character.
      {R"(^\w$)", "\u00e9", false},
      {R"(^a\b)", "a\u00e9", true},
      {R"(^\v$)", "\n", false},
      // Class members.
      {R"(^[\S]$)", "a", true},
      {R"(^[\S]$)", "\u00a0", false},
      {R"(^[^\S]$)", "\u2028", true},
      {R"(^[\s-z]$)", "-", true},
      {R"(^[\b]$)", "\b", true},
      {R"(^[[]$)", "[", true},
      {R"(^[]$)", "", false},
      // A lone surrogate never occurs in UTF-8 text.
      {R"(^(?:\uD800|x)$)", "x", true},
      {R"([\uD800-\uDFFF])", "a\U0001F600", false},
      {R"(^[^\uDC00]$)", "a", true},
      {R"(^[\u0100-\uFFFF]$)", "\uE000", true},
      {R"(^\p{Script=Greek}$)", "\u03c0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const auto schema = JsonSchema::compile(json{{"pattern", c.pattern}});
    ASSERT_TRUE(schema.has_value()) << schema.error().message;
    EXPECT_EQ(schema->is_valid(c.text), c.matches);
  }
}

// (a+)+ tries every split of the a's before giving up on the "b": without a
// limit on backtracking the search would run for ages.
TEST(JsonSchema, GivesUpOnPatternsThatBacktrackWithoutEnd) {
  const std::string text = std::string(40, 'a') + "b";
  const std::string shown = "\"" + text + "\"";
  const std::string reason =
      "pattern \"(a+)+$\" backtracks too much to be evaluated (match limit exceeded): ";
  EXPECT_EQ(described(compiled(json{{"pattern", "(a+)+$"}}), text),
            std::vector<std::string>{reason + shown});
  const auto members = compiled(
      json::parse(R"({"patternProperties": {"(a+)+$": true}, "additionalProperties": false})"));
  EXPECT_EQ(described(members, json{{text, 1}}),
            (std::vector<std::string>{reason + shown, reason + shown}));
  EXPECT_FALSE(members.is_valid(json{{text, 1}}));
}

// Each search stops at the match limit. The text a pattern ran out of it on
// is not searched again in the same validation, but every other text is: a
// short string after a hostile one is judged on its own, and one the
// pattern matches is no error.
TEST(JsonSchema, RemembersOnlyTheTextsAPatternRanOutOfItsLimitOn) {
  using schema_detail::EcmaRegex;
  const std::string hostile = std::string(30, 'a') + "!";
  const std::string reason =
      "pattern \"^(a+)+$\" backtracks too much to be evaluated (match limit exceeded): ";
  const auto items =
      compiled(json::parse(R"({"type":"array","items":{"type":"string","pattern":"^(a+)+$"}})"));
  const json answer = {hostile, "aaa", hostile, "ab", hostile};
  const std::vector<std::string> expected{
      "/0: " + reason + "\"" + hostile + "\"", "/2: " + reason + "\"" + hostile + "\"",
      "/3: string does not match the pattern \"^(a+)+$\": \"ab\"",
      "/4: " + reason + "\"" + hostile + "\""};

  // The hostile text once, then "aaa" and "ab".
  std::uint64_t before = EcmaRegex::searches_run();
  EXPECT_EQ(described(items, answer), expected);
  EXPECT_EQ(EcmaRegex::searches_run() - before, 3U);
  // Remembered for one validation only: the next one searches afresh.
  before = EcmaRegex::searches_run();
  EXPECT_FALSE(items.is_valid(answer));
  EXPECT_EQ(EcmaRegex::searches_run() - before, 3U);
  EXPECT_TRUE(items.is_valid(json{"aaa"}));

  // The same pattern in two keywords is one pattern: a hostile name is
  // searched once for both, and a matching name after it is allowed (each
  // keyword searching it).
  const auto members = compiled(
      json::parse(R"({"patternProperties": {"^(a+)+$": true}, "additionalProperties": false})"));
  before = EcmaRegex::searches_run();
  EXPECT_EQ(described(members, json{{hostile, 1}, {hostile + "?", 2}, {"aaaa", 3}}).size(), 4U);
  EXPECT_EQ(EcmaRegex::searches_run() - before, 4U);
}

// A caller bounds a validation in time with a stop check; how long any step
// takes does not matter to it, so neither does it to this test.
TEST(JsonSchema, AStopCheckEndsTheValidation) {
  using schema_detail::EcmaRegex;
  // Fifty distinct patterns, each as slow as the last: remembering one does
  // not spare the others.
  json patterns = json::array();
  json answer = json::array();
  for (int i = 0; i < 50; ++i) {
    patterns.push_back({{"pattern", "^(a+)+$|#" + std::to_string(i)}});
    answer.push_back(std::string(30, 'a') + "!");
  }
  const auto schema = compiled(json{{"prefixItems", patterns}});

  std::uint64_t before = EcmaRegex::searches_run();
  EXPECT_FALSE(schema.validate(answer, [] { return true; }).has_value());
  EXPECT_EQ(EcmaRegex::searches_run(), before) << "nothing is searched once told to stop";

  // Told to stop once the first search has run: the other 49 are not.
  before = EcmaRegex::searches_run();
  auto after_one = [&] { return EcmaRegex::searches_run() > before; };
  EXPECT_FALSE(schema.validate(answer, after_one).has_value());
  EXPECT_EQ(EcmaRegex::searches_run() - before, 1U);

  // Never told to stop, it gives what validate() gives.
  const json small = {"aa", std::string(30, 'a') + "!"};
  const auto unbounded = schema.validate(small, [] { return false; });
  ASSERT_TRUE(unbounded.has_value());
  ASSERT_EQ(unbounded->size(), 1U);
  EXPECT_EQ(describe(unbounded->front()), described(schema, small).front());
}

TEST(JsonSchema, StopsOnSchemasThatWouldNeverFinish) {
  const auto loop = compiled(json::parse(R"({"$ref": "#"})"));
  EXPECT_EQ(
      described(loop, 1),
      std::vector<std::string>{"the schema refers to itself without checking anything in between"});

  const auto nested = compiled(json::parse(R"({"items": {"$ref": "#"}})"));
  json deep = json::array();
  for (int i = 0; i < 2000; ++i) deep = json::array({std::move(deep)});
  const auto errors = nested.validate(deep);
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_EQ(errors[0].message, "the instance is nested too deeply to validate");
  EXPECT_TRUE(nested.is_valid(json::parse("[[[]]]")));

  // Two equal items nested far deeper than any stack allows to recurse.
  json pair = json::array();
  for (int copy = 0; copy < 2; ++copy) {
    json deeper = json::array();
    for (int i = 0; i < 200000; ++i) deeper = json::array({std::move(deeper)});
    pair.push_back(std::move(deeper));
  }
  const auto unique = compiled(json::parse(R"({"uniqueItems": true})"));
  const auto duplicates = unique.validate(pair);
  ASSERT_EQ(duplicates.size(), 1U);
  EXPECT_EQ(duplicates[0].message, "array items 0 and 1 are equal: [" + std::string(79, '[') + "…");

  json deep_schema = json::object();
  for (int i = 0; i < 600; ++i) deep_schema = json{{"not", std::move(deep_schema)}};
  const auto refused = JsonSchema::compile(deep_schema);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "the schema is nested more than 500 levels deep");
}

}  // namespace
}  // namespace tallyforge::support
