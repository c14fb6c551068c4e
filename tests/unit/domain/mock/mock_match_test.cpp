#include "core/domain/mock/mock_match.hpp"

#include <gtest/gtest.h>

namespace tallyforge::domain::mock {
namespace {

MockRules rules_from(const std::string& text) {
  auto parsed = parse_mock_rules(text);
  EXPECT_TRUE(parsed.has_value()) << parsed.error();
  return parsed.value_or(MockRules{});
}

// The position of the matching rule of a one-rule set built from `match`.
bool matches(const std::string& match, std::string_view event) {
  MockRules rules =
      rules_from(R"({"rules":[{"match":)" + match + R"(,"action":{"deny":{"message":"m"}}}]})");
  return match_mock_rules(event, rules).has_value();
}

TEST(MockMatch, DecidesEachClauseAsTheRulesSay) {
  struct Case {
    const char* match;
    const char* event;
    bool expected;
  };
  const Case cases[] = {
      // Tool name lookup: first non-empty string of tool_name, toolName, tool.
      {R"({"tool":"Bash"})", R"({"tool_name":"","toolName":"Bash"})", true},
      {R"({"tool":"Read"})", R"({"tool_name":7,"tool":"Read"})", true},
      {R"({"tool":"Read"})", R"({"tool_name":"Bash","tool":"Read"})", false},
      // Only ASCII letters fold.
      {R"({"tool":"bash"})", R"({"tool_name":"BASH"})", true},
      {R"({"tool":"édit"})", R"({"tool_name":"ÉDIT"})", false},
      {R"({"tool":"bas"})", R"({"tool_name":"bash"})", false},
      // Patterns are case-sensitive searches, anchored only by themselves.
      {R"({"tool_regex":"^Bash$"})", R"({"tool_name":"bash"})", false},
      {R"({"tool_regex":"(?i)^bash$"})", R"({"tool_name":"BASH"})", true},
      {R"({"tool_regex":"as"})", R"({"tool_name":"Bash"})", true},
      // Raw-text clauses see events that are not JSON, and the JSON escaping.
      {R"({"event_contains":"rm -rf"})", "not json: rm -rf /", true},
      {R"({"event_regex":"r[m]"})", "not json: rm", true},
      {R"({"tool":"Bash"})", "not json: Bash", false},
      {R"({"tool_regex":"B"})", "not json: Bash", false},
      {R"({"input":{"command":{"contains":"x"}}})", "x", false},
      {R"({"event_contains":"\\\""})", R"({"tool_input":{"command":"say \"hi\""}})", true},
      {R"({"event_contains":"RM"})", R"({"command":"rm"})", false},
      // Tool input: tool_input when it is an object, else toolArgs.
      {R"({"input":{"path":{"equals":"/a"}}})", R"({"tool_input":"x","toolArgs":{"path":"/a"}})",
       true},
      {R"({"input":{"path":{"equals":"/a"}}})",
       R"({"tool_input":{"path":"/b"},"toolArgs":{"path":"/a"}})", false},
      {R"({"input":{"command":{"regex":"."}}})", R"({"tool_input":{"cmd":"ls"}})", false},
      // Values that are not strings are tested as their compact JSON text.
      {R"({"input":{"n":{"equals":"30"}}})", R"({"tool_input":{"n":30}})", true},
      {R"({"input":{"n":{"equals":"30"}}})", R"({"tool_input":{"n":"30"}})", true},
      {R"({"input":{"n":{"equals":"true"}}})", R"({"tool_input":{"n":true}})", true},
      {R"({"input":{"o":{"equals":"{\"a\":1,\"b\":2}"}}})",
       R"({"tool_input":{"o":{"b":2, "a":1}}})", true},
      // Every present clause and predicate field must hold.
      {R"({"tool":"Bash","input":{"command":{"contains":"rm","regex":"^rm "}}})",
       R"({"tool_name":"Bash","tool_input":{"command":"rm -rf x"}})", true},
      {R"({"tool":"Bash","input":{"command":{"contains":"rm","regex":"^rm "}}})",
       R"({"tool_name":"Bash","tool_input":{"command":"echo rm"}})", false},
      {R"({"input":{"c":{"equals":""}}})", R"({"tool_input":{"c":""}})", true},
      // A repeated key in the event keeps its last value.
      {R"({"tool":"Edit"})", R"({"tool_name":"Bash","tool_name":"Edit"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.match) + " vs " + c.event);
    EXPECT_EQ(matches(c.match, c.event), c.expected);
  }
}

TEST(MockMatch, TheFirstMatchingRuleWins) {
  MockRules rules = rules_from(R"({"rules":[
    {"match":{"tool":"Read"},"action":{"deny":["read"]}},
    {"match":{"event_contains":"Bash"},"action":{"stub":["first",0]}},
    {"match":{"tool":"Bash"},"action":{"deny":["second"]}}]})");
  auto hit = match_mock_rules(R"({"tool_name":"Bash"})", rules);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->index, 1U);
  EXPECT_EQ(std::get<StubAction>(*hit->action).output, "first");
  EXPECT_FALSE(match_mock_rules(R"({"tool_name":"Write"})", rules).has_value());
  EXPECT_FALSE(match_mock_rules("{}", MockRules{}).has_value());
}

TEST(MockMatch, APredicateWithNoFieldHoldsAndABrokenPatternFails) {
  EXPECT_TRUE(string_predicate_matches({}, "anything"));
  EXPECT_FALSE(string_predicate_matches({.equals = {}, .contains = {}, .regex = "("}, "("));
  EXPECT_TRUE(string_predicate_matches({.equals = "ab", .contains = "b", .regex = {}}, "ab"));
}

}  // namespace
}  // namespace tallyforge::domain::mock
