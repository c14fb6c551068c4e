/*
 * Turns Bash(...) permission entries into Codex prefix rules and compares the rule lines of two
 * texts. An entry becomes either the words a command must begin with or a reason why it cannot be
 * carried over. Rendering writes the first kind as blocks and hands the second back as unmapped.
 * The tests use the reason constants, so their wording may change, but which reason a given entry
 * gets may not.
 */
#include "core/domain/sync/codex_rules.hpp"

#include <gtest/gtest.h>

#include "tests/unit/config_test_support.hpp"

namespace tallyforge::domain {
namespace {

using Tokens = std::vector<std::string>;

TEST(TranslateCodexRule, TranslatesPrefixRulesAndRefusesTheRest) {
  // The variant holds words or a reason, and comparing it also checks which of the two came back.
  struct Case {
    const char* rule;
    std::variant<Tokens, std::string_view> expected;
  };
  // A final ":*" or " *" marks a prefix and is removed before the words are split. Without it the
  // entry is exact, and a prefix rule would match longer commands as well. Quoting decides what is
  // special: '*.rs' is a plain word, but a bare * between words is a wildcard, and ''#x is a word
  // although #x alone is shell syntax. FOO=1 is refused only as the first word.
  const Case cases[] = {
      {"Bash(git status:*)", Tokens{"git", "status"}},
      {"Bash(git status *)", Tokens{"git", "status"}},
      {"Bash(git status)", k_rule_exact},
      {"Bash(git status*)", k_rule_glued_wildcard},
      {"Bash(git st?tus)", k_rule_inner_wildcard},
      {"Bash(ls * -l)", k_rule_inner_wildcard},
      {"Bash(git *:*)", k_rule_glued_wildcard},
      {"Bash(FOO=1 make:*)", k_rule_assignment},
      {"Bash(make FOO=1:*)", Tokens{"make", "FOO=1"}},
      {"Bash(echo 'a b':*)", Tokens{"echo", "a b"}},
      {"Bash(grep '*.rs':*)", Tokens{"grep", "*.rs"}},
      {"Bash(ls | wc:*)", k_rule_shell_syntax},
      {"Bash(echo $HOME:*)", k_rule_shell_syntax},
      {"Bash(#x:*)", k_rule_shell_syntax},
      {"Bash(''#x:*)", Tokens{"#x"}},
      {"Bash(a~b:*)", Tokens{"a~b"}},
      {"Bash(~/bin/x:*)", k_rule_shell_syntax},
      {" Bash(ls:*)", k_rule_not_bash},
      {" Bash ", k_rule_whole_bash},
      {"Read(*)", k_rule_not_bash},
      {"Bash()", k_rule_no_command},
      {"Bash(:*)", k_rule_no_command},
      {"Bash(*)", k_rule_no_command},
      {"Bash(echo \"a\\\"b\" \"c\\d\":*)", Tokens{"echo", "a\"b", "c\\d"}},
      {"Bash(echo \"$x\":*)", k_rule_shell_syntax},
      {"Bash(echo \"a:*)", k_rule_unterminated},
      {"Bash(echo 'a:*)", k_rule_unterminated},
      {"Bash(echo a\\)", k_rule_unterminated},
      {"Bash(echo a\\ b:*)", Tokens{"echo", "a b"}},
      {"Bash(\"a\"'b'c:*)", Tokens{"abc"}},
      {"Bash('' x:*)", Tokens{"", "x"}},
      {"Bash(echo\ta:*)", Tokens{"echo", "a"}},
      {"Bash(echo\na:*)", k_rule_shell_syntax},
      {"Bash(echo \x1b a:*)", k_rule_control},
      {"Bash(echo \xc2\x85 a:*)", k_rule_control},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(translate_codex_rule(c.rule), c.expected);
  }
}

TEST(RenderCodexRules, WritesOneBlockPerTranslatedRule) {
  const FileConfig config = test_support::toml_config(
      "allowed_tools = [\"Bash(git status:*)\", \"Read\"]\n"
      "denied_tools = [\"Bash(say \\\"hi\\\":*)\"]\n");
  const auto rules = render_codex_rules(config, *find_harness("codex"), "codex");
  ASSERT_TRUE(rules.has_value());
  // The comment line repeats the entry as configured, while the pattern holds the words after
  // shell quoting is resolved, so "hi" loses its own quotes.
  EXPECT_EQ(rules->text, std::string(k_codex_rules_header) +
                             "\n# allowed_tools: Bash(git status:*)\n"
                             "prefix_rule(pattern=[\"git\", \"status\"], decision=\"allow\")\n"
                             "\n# denied_tools: Bash(say \"hi\":*)\n"
                             "prefix_rule(pattern=[\"say\", \"hi\"], decision=\"forbidden\")\n");
  // The refused entry leaves no trace in the text; this list is where it shows up, together with
  // its reason.
  EXPECT_EQ(
      rules->unmapped,
      (std::vector<UnmappedRule>{{RuleList::allowed_tools, "Read", std::string(k_rule_not_bash)}}));
  EXPECT_TRUE(rules->any_rules);
  // The other checks use the header constant on both sides and would not notice an edit to it, so
  // its length in bytes is pinned here.
  EXPECT_EQ(k_codex_rules_header.size(), 152u);

  // No result at all means that the harness takes no rules file. Codex without lists does get one,
  // holding just the header.
  EXPECT_FALSE(render_codex_rules(config, *find_harness("claude-code"), "claude-code"));
  const auto none =
      render_codex_rules(test_support::toml_config(""), *find_harness("codex"), "codex");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->text, k_codex_rules_header);
  EXPECT_FALSE(none->any_rules);
  const auto refused = render_codex_rules(test_support::toml_config("denied_tools = [\"Bash\"]\n"),
                                          *find_harness("codex"), "codex");
  EXPECT_EQ(refused->text, k_codex_rules_header);
  // any_rules says that entries were configured, not that one was translated: the single entry
  // here is refused, yet the flag is set.
  EXPECT_TRUE(refused->any_rules);
}

TEST(QuotePatternTokens, EscapesQuotesAndBackslashesOnly) {
  // Each quote and backslash gains a backslash before the token is wrapped in quotes; the accented
  // letter passes through as it is.
  const std::vector<std::string> tokens = {"a\"b", "c\\d", "é"};
  EXPECT_EQ(quote_pattern_tokens(tokens),
            (std::vector<std::string>{"\"a\\\"b\"", "\"c\\\\d\"", "\"é\""}));
}

TEST(DiffRuleLines, ComparesTrimmedRuleLinesOnly) {
  const std::string allow_git = "prefix_rule(pattern=[\"git\"], decision=\"allow\")";
  const std::string forbid_git = "prefix_rule(pattern=[\"git\"], decision=\"forbidden\")";
  const std::string text = "# c\n" + allow_git + "\nother()\n";
  // Indentation, the carriage return and the comment line all differ here, and none of them counts
  // as a change.
  const RuleLineDiff same = diff_rule_lines(text, "  " + allow_git + " \r\n# d\nother()");
  EXPECT_TRUE(same.added.empty());
  EXPECT_TRUE(same.removed.empty());

  // The decision tells which list a line came from, and a line of another shape gets none.
  // Switching from allow to forbidden is one removal plus one addition, and a line added twice is
  // reported twice.
  const RuleLineDiff changed = diff_rule_lines(text, forbid_git + "\nother()\nnew()\nnew()\n");
  EXPECT_EQ(changed.added, (std::vector<RuleChange>{{RuleList::denied_tools, forbid_git},
                                                    {std::nullopt, "new()"},
                                                    {std::nullopt, "new()"}}));
  EXPECT_EQ(changed.removed, (std::vector<RuleChange>{{RuleList::allowed_tools, allow_git}}));
}

}  // namespace
}  // namespace tallyforge::domain
