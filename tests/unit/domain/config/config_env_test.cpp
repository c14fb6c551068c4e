/*
 * Turns maps of environment variables into a config layer and checks the three possible results of
 * `apply_env_overrides`: an error text, success without a layer, or success with a `FileConfig`.
 * Two helpers unwrap that nested result, `layer_of` for tests that expect a layer and `error_of`
 * for tests that expect a refusal. The variables are passed in as a map, so the tests neither read
 * nor change the environment of the process.
 */
#include "core/domain/config/config_env.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallyforge::domain {
namespace {

// Uses `EXPECT` because the fatal `ASSERT` macros need a function returning void. After a failure
// it returns an empty config, so the caller's comparisons still run and fail normally.
FileConfig layer_of(const EnvironmentMap& environment) {
  auto layer = apply_env_overrides(environment);
  // The conditional matters: `error()` may be read only when there is no value.
  EXPECT_TRUE(layer.has_value()) << (layer ? "" : layer.error());
  EXPECT_TRUE(layer && layer->has_value());
  // The first star takes the optional out of the result, the second takes the config out of the
  // optional.
  return layer && *layer ? **layer : FileConfig{};
}

// Success becomes a fixed text that matches no expected message, so a missing error shows up as a
// plain string difference.
std::string error_of(const EnvironmentMap& environment) {
  auto layer = apply_env_overrides(environment);
  return layer ? "(no error)" : layer.error();
}

TEST(EnvLayer, NoVariableOrOnlyEmptyOnesGiveNoLayer) {
  const auto nothing = apply_env_overrides({});
  ASSERT_TRUE(nothing.has_value());
  // Success without a layer is different from a layer with nothing set, and callers can rely on
  // that to skip the environment.
  EXPECT_FALSE(nothing->has_value());
  EnvironmentMap empty;
  // Walks the key table instead of listing names, so a variable added there is covered here as
  // well. Keys without a variable have an empty name and are skipped.
  for (const FileConfigKey& key : k_file_config_keys) {
    if (!key.env_variable.empty()) empty.emplace(key.env_variable, "");
  }
  // Neither this name nor the unknown one belongs to a config key, so they must not create a layer
  // or cause an error.
  empty.emplace("TALLYFORGE_CONFIG", "/x");
  empty.emplace("TALLYFORGE_UNKNOWN", "1");
  empty.emplace("TALLYFORGE_MODEL", "\xff");  // not UTF-8: unset
  const auto layer = apply_env_overrides(empty);
  ASSERT_TRUE(layer.has_value());
  EXPECT_FALSE(layer->has_value());
}

// The inputs also probe how each kind of value is read. Lists are trimmed and drop empty items,
// plain strings are kept as they are, booleans accept `0`, `1` and any of the letter cases shown,
// and integers may start with a plus sign.
TEST(EnvLayer, EveryVariableSetsItsKey) {
  const FileConfig config = layer_of({
      {"TALLYFORGE_ALL", "false"},
      {"TALLYFORGE_HARNESSES", " codex , claude-code:work ,"},
      {"TALLYFORGE_EXCLUDE", "qwen"},
      {"TALLYFORGE_MODEL", " "},
      {"TALLYFORGE_MODELS", "a,b"},
      {"TALLYFORGE_SYSTEM", "be brief"},
      {"TALLYFORGE_REASONING", "high"},
      {"TALLYFORGE_BYPASS", "True"},
      {"TALLYFORGE_MODE", "read-only"},
      {"TALLYFORGE_TIMEOUT", "0"},
      {"TALLYFORGE_OUTPUT_FORMAT", "stream-json"},
      {"TALLYFORGE_STREAM", "0"},
      {"TALLYFORGE_SCHEMA_FILE", "schema.json"},
      {"TALLYFORGE_SCHEMA_MAX_RETRIES", "4294967295"},
      {"TALLYFORGE_SERVER_OVERLOADED_MAX_RETRIES", "+0"},
      {"TALLYFORGE_MAX_PARALLEL", "+4"},
      {"TALLYFORGE_RUN_MODE", "parallel"},
      {"TALLYFORGE_REQUIRE_AVAILABLE", "TRUE"},
      {"TALLYFORGE_HISTORY", "1"},
      {"TALLYFORGE_HISTORY_DIR", "/h"},
      {"TALLYFORGE_HISTORY_POINTER_FILE", "/p"},
      {"TALLYFORGE_HISTORY_LABELS", " team=core , tier=1"},
  });
  // `all` is false here, which is why it can stand beside `harnesses`; only `all = true` conflicts
  // with it.
  EXPECT_EQ(config.all, false);
  EXPECT_EQ(config.harnesses, (TextList{"codex", "claude-code:work"}));
  EXPECT_EQ(config.exclude, TextList{"qwen"});
  // A single blank is a value and not an empty variable, so the model is set to that blank
  // untrimmed.
  EXPECT_EQ(config.model, " ");
  EXPECT_EQ(config.models, (TextList{"a", "b"}));
  EXPECT_EQ(config.system, "be brief");
  EXPECT_EQ(config.reasoning, "high");
  EXPECT_EQ(config.bypass, true);
  EXPECT_EQ(config.mode, PermissionMode::read_only);
  EXPECT_EQ(config.timeout, 0u);
  EXPECT_EQ(config.output_format, OutputFormat::stream_json);
  EXPECT_EQ(config.stream, false);
  EXPECT_EQ(config.schema_file, "schema.json");
  EXPECT_EQ(config.schema_max_retries, 4294967295u);
  EXPECT_EQ(config.server_overloaded_max_retries, 0u);
  EXPECT_EQ(config.max_parallel, 4u);
  EXPECT_EQ(config.run_mode, RunMode::parallel);
  EXPECT_EQ(config.require_available, true);
  EXPECT_EQ(config.history, true);
  EXPECT_EQ(config.history_dir, "/h");
  EXPECT_EQ(config.history_pointer_file, "/p");
  EXPECT_EQ(config.history_labels, (HistoryLabels{{"team", "core"}, {"tier", "1"}}));
  // These keys have no variable and therefore stay unset whatever the environment holds.
  EXPECT_FALSE(config.extends || config.allowed_tools || config.denied_tools || config.hooks);
}

TEST(EnvLayer, ListOfBlanksAndCommasIsAnEmptySetList) {
  // The bytes are the UTF-8 form of the ideographic space U+3000, so trimming goes beyond ASCII
  // blanks. All four items end up empty and are dropped, but the variable was not empty, so the
  // list counts as set.
  const FileConfig config = layer_of({{"TALLYFORGE_HARNESSES", " , ,\xe3\x80\x80,"}});
  EXPECT_EQ(config.harnesses, TextList{});
}

TEST(EnvLayer, BadValuesAreNamedWithTheValueAsGiven) {
  struct Case {
    std::string variable;
    std::string value;
    std::string message;
  };
  // Numbers are not trimmed, so ` 4` fails. A value out of range gets the same message as a
  // malformed one: 18446744073709551616 is 2 to the power 64, one too many for the timeout, and
  // 4294967296 is one too many for a retry count. Labels are stricter than harness lists, since a
  // trailing comma leaves an empty label that is refused.
  const std::vector<Case> cases = {
      {"TALLYFORGE_BYPASS", "Yes", "`TALLYFORGE_BYPASS` must be `true` or `false`, got `Yes`"},
      {"TALLYFORGE_STREAM", " ", "`TALLYFORGE_STREAM` must be `true` or `false`, got ` `"},
      {"TALLYFORGE_MAX_PARALLEL", "-1",
       "`TALLYFORGE_MAX_PARALLEL` must be a non-negative integer, got `-1`"},
      {"TALLYFORGE_MAX_PARALLEL", "+",
       "`TALLYFORGE_MAX_PARALLEL` must be a non-negative integer, got `+`"},
      {"TALLYFORGE_TIMEOUT", " 4", "`TALLYFORGE_TIMEOUT` must be a non-negative integer, got ` 4`"},
      {"TALLYFORGE_TIMEOUT", "18446744073709551616",
       "`TALLYFORGE_TIMEOUT` must be a non-negative integer, got `18446744073709551616`"},
      {"TALLYFORGE_SCHEMA_MAX_RETRIES", "4294967296",
       "`TALLYFORGE_SCHEMA_MAX_RETRIES` must be a non-negative integer, got `4294967296`"},
      {"TALLYFORGE_MODE", "Plan",
       "`TALLYFORGE_MODE` must be one of read-only, plan, default, edit, auto, bypass, got `Plan`"},
      {"TALLYFORGE_OUTPUT_FORMAT", "stream_json",
       "`TALLYFORGE_OUTPUT_FORMAT` must be one of `text`, `json`, `stream-json`, got "
       "`stream_json`"},
      {"TALLYFORGE_RUN_MODE", "Fallback",
       "`TALLYFORGE_RUN_MODE` must be one of `parallel`, `fallback`, got `Fallback`"},
      {"TALLYFORGE_HISTORY_LABELS", "team=core,", "invalid history label ``: expected KEY=VALUE"},
      {"TALLYFORGE_HARNESSES", "codex,nosuch:x",
       "unknown harness id `nosuch`. valid ids: claude-code, codex, opencode, goose, qwen, crush, "
       "copilot, cursor"},
      {"TALLYFORGE_EXCLUDE", "codex:-bad",
       "invalid harness variant name `-bad`; expected [A-Za-z0-9][A-Za-z0-9_-]{0,63}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.value);
    EXPECT_EQ(error_of({{c.variable, c.value}}), c.message);
  }
}

TEST(EnvLayer, FirstBadVariableInKeyOrderIsReported) {
  // Both values are bad and the timeout is written first, yet `TALLYFORGE_ALL` is named, so the
  // order in which the variables were supplied does not matter.
  EXPECT_EQ(error_of({{"TALLYFORGE_TIMEOUT", "x"}, {"TALLYFORGE_ALL", "x"}}),
            "`TALLYFORGE_ALL` must be `true` or `false`, got `x`");
}

TEST(EnvLayer, IsValidatedLikeAFile) {
  EXPECT_EQ(error_of({{"TALLYFORGE_ALL", "true"}, {"TALLYFORGE_HARNESSES", "codex"}}),
            "`all = true` and `harnesses` are mutually exclusive");
  // A lone comma gives an empty list, but it is a set one, and being set is enough to conflict
  // with `all = true`.
  EXPECT_EQ(error_of({{"TALLYFORGE_ALL", "true"}, {"TALLYFORGE_HARNESSES", ","}}),
            "`all = true` and `harnesses` are mutually exclusive");
}

}  // namespace
}  // namespace tallyforge::domain
