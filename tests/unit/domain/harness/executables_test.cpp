/*
 * Checks how the executable for a harness is chosen, from parsing ID=PATH overrides to the final
 * pick, and how a version line is taken from command output. Parsed overrides and the configured
 * map are joined in one resolver, which is then consulted together with an environment map passed
 * in as data. The real process environment therefore plays no part in the expected choices.
 */
#include "core/domain/harness/executables.hpp"

#include <gtest/gtest.h>

#include "core/domain/harness/selection.hpp"
#include "tests/unit/config_test_support.hpp"

namespace tallyforge::domain {
namespace {

const HarnessSpec& codex() { return *find_harness("codex"); }

TEST(ParseBinOverrides, SplitsAtTheFirstEqualsAndTheLastValueWins) {
  const std::vector<std::string> values = {"codex=/a", "goose=/x", "codex=a=b", "codex:work=./w"};
  auto resolver = parse_bin_overrides(values);
  ASSERT_TRUE(resolver) << resolver.error().message();
  // `codex=a=b` is cut at its first equals sign into `codex` and `a=b`, which then replaces the
  // earlier `/a`. A variant selector is a key of its own, so `codex:work` does not touch the
  // `codex` entry.
  EXPECT_EQ(resolver->overrides, (std::map<std::string, std::string, std::less<>>{
                                     {"codex", "a=b"}, {"codex:work", "./w"}, {"goose", "/x"}}));
  // Parsing fills the overrides only; the configured bins are added later by set_configured_bins.
  EXPECT_TRUE(resolver->configured.empty());
}

TEST(ParseBinOverrides, RefusesAnIdThatNamesNoHarness) {
  // Ids are matched with case, and for a variant the part before the colon must name a harness, so
  // an empty part fails too.
  for (const char* id : {"cladue-code", "CODEX", "nosuch:work", ":work"}) {
    SCOPED_TRACE(id);
    // The valid first value does not rescue the call: one bad id makes the whole result an error.
    const std::vector<std::string> values = {"codex=/ok", std::string(id) + "=/x"};
    auto resolver = parse_bin_overrides(values);
    ASSERT_FALSE(resolver);
    EXPECT_EQ(resolver.error().message(),
              "unknown harness id `" + std::string(id) + "`. valid ids: " + harness_ids());
  }
}

TEST(ParseBinOverrides, RefusesTheFirstMalformedValueWhole) {
  // In order: empty path, empty id, no equals sign, and both sides empty.
  for (const char* bad : {"codex=", "=x", "codex", "="}) {
    SCOPED_TRACE(bad);
    // The last value splits into the unknown id `also`, which would give a different message.
    // Seeing the message for the middle value shows that the first failure is the one reported.
    const std::vector<std::string> values = {"claude-code=/ok", bad, "also=bad="};
    auto resolver = parse_bin_overrides(values);
    ASSERT_FALSE(resolver);
    EXPECT_EQ(resolver.error().message(),
              "invalid --bin override `" + std::string(bad) + "`: expected the form ID=PATH");
  }
}

TEST(BinOverrideVar, UpperCasesAndTurnsDashesAndColonsIntoUnderscores) {
  EXPECT_EQ(bin_override_var("claude-code"), "TALLYFORGE_BIN_CLAUDE_CODE");
  EXPECT_EQ(bin_override_var("codex:work-2"), "TALLYFORGE_BIN_CODEX_WORK_2");
  EXPECT_EQ(bin_override_var("codex:my_Var"), "TALLYFORGE_BIN_CODEX_MY_VAR");
}

TEST(ChooseHarnessBin, FollowsTheFixedOrderOfRules) {
  // Each row sets up competing sources and names the winner. The order is override for the
  // selector, override for its harness, variable for the selector, variable for its harness,
  // configured bin for the selector, then the default executable.
  struct Row {
    const char* name;
    std::vector<std::string> overrides;
    EnvironmentMap environment;
    std::map<std::string, std::string, std::less<>> configured;
    const char* selector;
    const char* expected;
  };
  const std::vector<Row> rows = {
      {"the override beats the variable",
       {"codex=/opt/codex"},
       {{"TALLYFORGE_BIN_CODEX", "/v"}},
       {},
       "codex",
       "/opt/codex"},
      {"the selector's override beats its harness's",
       {"codex=/a", "codex:work=/b"},
       {},
       {},
       "codex:work",
       "/b"},
      {"the harness's override beats every variable",
       {"codex=/a"},
       {{"TALLYFORGE_BIN_CODEX_WORK", "/v"}},
       {{"codex:work", "/c"}},
       "codex:work",
       "/a"},
      {"the variant's variable comes first",
       {},
       {{"TALLYFORGE_BIN_CODEX_WORK", "/vw"}, {"TALLYFORGE_BIN_CODEX", "/v"}},
       {},
       "codex:work",
       "/vw"},
      {"the harness's variable beats the variant's configured bin",
       {},
       {{"TALLYFORGE_BIN_CODEX", "/c"}},
       {{"codex:work", "/conf"}},
       "codex:work",
       "/c"},
      {"an empty variable is ignored",
       {},
       {{"TALLYFORGE_BIN_CODEX", ""}},
       {{"codex", "/conf"}},
       "codex",
       "/conf"},
      {"a variable that is not UTF-8 is ignored",
       {},
       {{"TALLYFORGE_BIN_CODEX", "/\xff"}},
       {},
       "codex",
       "codex"},
      {"the configured map is read at the whole selector only",
       {},
       {},
       {{"codex", "/conf"}},
       "codex:work",
       "codex"},
      {"values are used as given",
       {},
       {{"TALLYFORGE_BIN_CODEX", " ~/bin/codex "}},
       {},
       "codex",
       " ~/bin/codex "},
      {"nothing set: the default executable", {}, {}, {}, "codex", "codex"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto resolver = parse_bin_overrides(row.overrides);
    ASSERT_TRUE(resolver);
    // The resolver is moved out of the parse result, so `resolver` must not be read after this
    // line.
    const BinResolver built = set_configured_bins(std::move(*resolver), row.configured);
    EXPECT_EQ(choose_harness_bin(codex(), row.selector, built, row.environment), row.expected);
  }
}

TEST(ConfiguredBinMap, VariantsReachTheirHarnessBinThroughTheirOwnEntry) {
  // `home` has its own bin and keeps it, while `work` has none and takes the harness's. Writing
  // the inherited value into the map matters because choose_harness_bin looks there under the
  // whole selector only. Goose sets no bin at either level, so `goose:plain` gets no entry and
  // would fall through to the default.
  const FileConfig config = test_support::toml_config(
      "[harness.codex]\nbin = \"/h/codex\"\n"
      "[harness.codex.variant.work]\n"
      "[harness.codex.variant.home]\nbin = \"/v/codex\"\n"
      "[harness.goose.variant.plain]\n");
  EXPECT_EQ(configured_bin_map(config),
            (std::map<std::string, std::string, std::less<>>{
                {"codex", "/h/codex"}, {"codex:home", "/v/codex"}, {"codex:work", "/h/codex"}}));
}

TEST(FirstNonemptyLine, SkipsBlankLinesAndTrims) {
  struct Row {
    std::string_view output;
    std::optional<std::string> expected;
  };
  // Trimming covers Unicode spaces as well as ASCII ones: the third row has a no-break space in
  // front and an ideographic space behind. An invalid byte is replaced by U+FFFD and the line is
  // kept. Output with only blank lines gives no value, not an empty string.
  const std::vector<Row> rows = {
      {"codex-cli 0.46.0\n", "codex-cli 0.46.0"},
      {"\n  \r\n\t 1.2.3 (build)  \r\nnext\n", "1.2.3 (build)"},
      {"\xC2\xA0version\xE3\x80\x80\n", "version"},
      {"no newline at the end", "no newline at the end"},
      {"bad \xff byte\n", "bad \xEF\xBF\xBD byte"},
      {"", std::nullopt},
      {" \n\r\n\t\n", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.output);
    EXPECT_EQ(first_nonempty_line(row.output), row.expected);
  }
}

}  // namespace
}  // namespace tallyforge::domain
