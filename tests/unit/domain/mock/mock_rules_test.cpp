/*
 * Pins how the JSON text of mock rules becomes typed rules, and which text is refused. Parsing has
 * two stages: a reader checks syntax, field names, types and lengths and says where it stopped,
 * then validation checks meaning and names the rule by its index from 0. Records may be written as
 * objects or as positional lists, and both forms give the same types. Parsed rules can then be
 * tested against a harness, which yields the first action that harness cannot express.
 */
#include "core/domain/mock/mock_rules.hpp"

#include <gtest/gtest.h>

namespace tallyforge::domain::mock {
namespace {

// The message is compared in full, so wording, line and column are all fixed by the table.
struct ErrorCase {
  const char* text;
  const char* message;
};

TEST(MockRules, RefusesWithTheReadersOrTheValidationsMessage) {
  // Columns count from 1 and usually point at the last character read: in `{"rules":[],"extra":1}`
  // the closing quote of `extra` is column 19. The line restarts the count, so the 3 on the third
  // line of the indented case is at column 24. An exit code of 2147483648 is one past the signed
  // 32-bit maximum. Empty texts are refused before patterns are compiled, so a rule with the
  // broken pattern `(` and an empty `event_contains` reports the latter. For inputs, `b` is
  // reported although the equally faulty `z` is written first. A missing rewrite `input` fails in
  // the reader, while a null one reaches validation.
  const ErrorCase cases[] = {
      // The reader: syntax, records, types, lengths, with where it stopped.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "missing field `rules` at line 1 column 2"},
      {"{\"rules\":[]} x", "expected value at line 1 column 14"},
      {"{\"rules\":[],\"extra\":1}", "unknown field `extra`, expected `rules` at line 1 column 19"},
      {"{\"rules\":[],\"rules\":[]}", "duplicate field `rules` at line 1 column 19"},
      {"{\"rules\":null}", "invalid type: null, expected a list at line 1 column 13"},
      {"[]", "invalid length 0, expected struct MockRules with 1 element at line 1 column 2"},
      {"[[],[]]", "invalid length 2, expected struct MockRules with 1 element at line 1 column 7"},
      {"\"x\"", "invalid type: string \"x\", expected struct MockRules at line 1 column 3"},
      {"{\"rules\":[{\"match\":{\"tool\":\"a\"}}]}", "missing field `action` at line 1 column 32"},
      {"{\"rules\":[[{\"tool\":\"a\"}]]}",
       "invalid length 1, expected struct MockRule with 2 elements at line 1 column 24"},
      {"{\"rules\":[{\"match\":{\"tool_name\":\"a\"},\"action\":\"deny\"}]}",
       "unknown field `tool_name`, expected one of `tool`, `tool_regex`, `event_contains`, "
       "`event_regex`, `input` at line 1 column 31"},
      {"{\"rules\":[{\"match\":{\"tool\":\"a\"},\"action\":\"deny\"}]}",
       "invalid type: bare action name `deny`, expected action `deny` with its fields at line 1 "
       "column 47"},
      {"{\"rules\":[{\"match\":{\"tool\":\"a\"},\"action\":\"allow\"}]}",
       "unknown variant `allow`, expected one of `deny`, `rewrite`, `stub` at line 1 column 48"},
      {"{\"rules\":[{\"match\":{\"tool\":\"a\"},\"action\":{\"Deny\":{\"message\":\"m\"}}}]}",
       "unknown variant `Deny`, expected one of `deny`, `rewrite`, `stub` at line 1 column 48"},
      {"{\"rules\":[{\"match\":{\"tool\":\"a\"},\"action\":{\"deny\":{}}}]}",
       "missing field `message` at line 1 column 51"},
      {"{\"rules\":[{\"match\":{\"tool\":\"a\"},\"action\":{\"deny\":{\"message\":null}}}]}",
       "invalid type: null, expected a string at line 1 column 64"},
      {"{\"rules\":[{\"match\":{\"tool\":\"a\"},\"action\":{\"rewrite\":{\"message\":\"m\"}}}]}",
       "missing field `input` at line 1 column 67"},
      {"{\"rules\":[{\"match\":{\"tool\":\"a\"},\"action\":{\"rewrite\":[{}]}}]}",
       "invalid length 1, expected action `rewrite` with 2 elements at line 1 column 56"},
      {"{\"rules\":[{\"match\":{\"tool\":\"a\"},\"action\":{\"stub\":{\"output\":\"o\","
       "\"exit_code\":2147483648}}}]}",
       "invalid value: integer `2147483648`, expected a signed 32-bit integer at line 1 column 85"},
      {"{\"rules\":[{\"match\":{\"tool\":\"a\"},\"action\":{\"stub\":{\"output\":\"o\","
       "\"exit_code\":1.5}}}]}",
       "invalid type: floating point `1.5`, expected an integer at line 1 column 78"},
      {"{\"rules\":[{\"match\":{\"input\":null},\"action\":{\"deny\":[\"m\"]}}]}",
       "invalid type: null, expected a map at line 1 column 32"},
      {"{\"rules\":[{\"match\":{\"tool\":\"a\"},\"action\":{}}]}",
       "invalid length 0, expected an action with exactly one key, one of `deny`, `rewrite`, "
       "`stub` at line 1 column 43"},
      {"{\n  \"rules\": [\n    {\"match\": {\"tool\": 3}}\n  ]\n}",
       "invalid type: integer `3`, expected a string at line 3 column 24"},
      // Validation, in its order, naming the rule.
      {"{\"rules\":[{\"match\":{},\"action\":{\"deny\":{\"message\":\"m\"}}}]}",
       "rule 0: `match` needs at least one of `tool`, `tool_regex`, `event_contains`, "
       "`event_regex`, or `input`"},
      {"{\"rules\":[{\"match\":{\"tool\":\"a\"},\"action\":{\"deny\":[\"m\"]}},"
       "{\"match\":{\"tool\":\"\"},\"action\":{\"deny\":[\"m\"]}}]}",
       "rule 1: empty `match.tool` is not allowed (it would match everything)"},
      {"{\"rules\":[{\"match\":{\"tool_regex\":\"(\",\"event_contains\":\"\"},"
       "\"action\":{\"deny\":[\"m\"]}}]}",
       "rule 0: empty `match.event_contains` is not allowed (it would match everything)"},
      {"{\"rules\":[{\"match\":{\"tool_regex\":\"(a\"},\"action\":{\"deny\":[\"m\"]}}]}",
       "rule 0: invalid `match.tool_regex` regex: missing ): (a"},
      {"{\"rules\":[{\"match\":{\"event_regex\":\"(a)\\\\1\"},\"action\":{\"deny\":[\"m\"]}}]}",
       "rule 0: invalid `match.event_regex` regex: invalid escape sequence: \\1"},
      {"{\"rules\":[{\"match\":{\"input\":{\"z\":{},\"b\":{\"contains\":\"\"}}},"
       "\"action\":{\"deny\":[\"m\"]}}]}",
       "rule 0: empty `contains`/`regex` in `match.input.b` is not allowed (it would match "
       "everything)"},
      {"{\"rules\":[{\"match\":{\"input\":{\"k\":{\"regex\":\"\"}}},\"action\":{\"deny\":[\"m\"]}}]"
       "}",
       "rule 0: empty `contains`/`regex` in `match.input.k` is not allowed (it would match "
       "everything)"},
      {"{\"rules\":[{\"match\":{\"input\":{\"k\":{\"regex\":\"[\"}}},\"action\":{\"deny\":[\"m\"]}}"
       "]}",
       "rule 0: invalid `match.input.k.regex` regex: missing ]: ["},
      {"{\"rules\":[{\"match\":{\"input\":{\"k\":[]}},\"action\":{\"deny\":[\"m\"]}}]}",
       "rule 0: `match.input.k` needs one of `equals`/`contains`/`regex`"},
      {"{\"rules\":[{\"match\":{\"tool\":\"a\"},\"action\":{\"rewrite\":{\"input\":null}}}]}",
       "rule 0: `rewrite.input` must be a JSON object (the substituted tool arguments)"},
      {"{\"rules\":[{\"match\":{\"tool\":\"a\"},\"action\":{\"rewrite\":{\"input\":[1]}}}]}",
       "rule 0: `rewrite.input` must be a JSON object (the substituted tool arguments)"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_mock_rules(c.text);
    // This must stop the case on success, because error() may only be read when parsing failed.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.message);
  }
}

TEST(MockRules, ReadsObjectAndPositionalForms) {
  // The four rules mix the forms: named fields with a repeated key, a positional rule whose match
  // list stops after `tool`, a positional predicate padded with nulls, and a positional action.
  // Null and a left-out optional field both mean absent.
  auto parsed = parse_mock_rules(R"({"rules": [
    {"match": {"tool": "Bash", "event_regex": null,
               "input": {"command": {"contains": "rm"}, "command": {"equals": ""}}},
     "action": {"deny": {"message": "no"}}},
    [["Edit"], {"rewrite": [{"b": 1, "a": {"d": 2, "c": 3}}, null]}],
    {"match": {"input": {"x": ["", null, null]}}, "action": {"stub": {"output": "o"}}},
    {"match": {"tool": "T"}, "action": {"stub": ["it's", -7]}}
  ]})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  // A wrong count has to end the test here, since the indexing below is unchecked.
  ASSERT_EQ(parsed->rules.size(), 4U);
  const MockRule& first = parsed->rules[0];
  EXPECT_EQ(first.match.tool, "Bash");
  EXPECT_FALSE(first.match.event_regex.has_value());
  // The later `command` replaces the earlier one.
  ASSERT_EQ(first.match.input.size(), 1U);
  // The earlier predicate is replaced, not merged, so its `contains` is gone. An empty `equals` is
  // accepted, unlike an empty `contains` or `regex`, because it matches only an empty value.
  EXPECT_EQ(first.match.input.at("command"),
            (StringPredicate{.equals = "", .contains = {}, .regex = {}}));
  EXPECT_EQ(std::get<DenyAction>(first.action).message, "no");
  const auto& rewrite = std::get<RewriteAction>(parsed->rules[1].action);
  EXPECT_EQ(parsed->rules[1].match.tool, "Edit");
  // The arguments were written as b before a and d before c; the stored JSON sorts them at both
  // levels.
  EXPECT_EQ(rewrite.input.dump(), R"({"a":{"c":3,"d":2},"b":1})");
  EXPECT_FALSE(rewrite.message.has_value());
  // No exit code was given, so it defaults to 0.
  EXPECT_EQ(std::get<StubAction>(parsed->rules[2].action), (StubAction{"o", 0}));
  // The list form sets the exit code as its second element, and negative codes are allowed.
  EXPECT_EQ(std::get<StubAction>(parsed->rules[3].action), (StubAction{"it's", -7}));
  EXPECT_EQ(action_name(parsed->rules[2].action), "stub");

  // Whitespace around the document is ignored, and an empty rule list is valid, unlike a missing
  // one.
  auto empty = parse_mock_rules(" {\"rules\": []}\n");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->rules.empty());
}

TEST(MockRules, NamesTheFirstActionAHarnessCannotExpress) {
  // The order deny, stub, rewrite decides the answers below, since only the first unsupported
  // action is returned.
  auto rules = parse_mock_rules(R"({"rules": [
    {"match": {"tool": "a"}, "action": {"deny": ["m"]}},
    {"match": {"tool": "a"}, "action": {"stub": ["o", 0]}},
    {"match": {"tool": "a"}, "action": {"rewrite": [{}, "r"]}}]})");
  ASSERT_TRUE(rules.has_value()) << rules.error();
  auto deny_only =
      parse_mock_rules(R"({"rules": [{"match": {"tool": "a"}, "action": {"deny": ["m"]}}]})");
  ASSERT_TRUE(deny_only.has_value());
  // Goose can deny, so rule 0 passes and the stub of rule 1 is the first problem; the rewrite of
  // rule 2 is not reached.
  EXPECT_EQ(check_mock_capabilities(*find_harness("goose"), *rules), "stub");
  EXPECT_EQ(check_mock_capabilities(*find_harness("copilot"), *rules), "stub");
  EXPECT_EQ(check_mock_capabilities(*find_harness("claude-code"), *rules), std::nullopt);
  // A harness is judged only by the actions the rules use, so a set that only denies passes here.
  EXPECT_EQ(check_mock_capabilities(*find_harness("qwen"), *deny_only), std::nullopt);

  // The two halves of the table that no registry row exercises.
  HarnessSpec rewrite_only = *find_harness("crush");
  rewrite_only.decision = {};
  // With no way to deny, rule 0 already fails, although the rewrite ability is still there.
  EXPECT_EQ(check_mock_capabilities(rewrite_only, *rules), "deny");
  HarnessSpec neither = rewrite_only;
  neither.mock_rewrite.reset();
  // All three actions are now impossible, and the answer is still the one that comes first.
  EXPECT_EQ(check_mock_capabilities(neither, *rules), "deny");
}

}  // namespace
}  // namespace tallyforge::domain::mock
