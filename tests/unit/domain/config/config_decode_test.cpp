/*
 * Feeds TOML text to the config decoder and checks both what comes out and how it fails. Good
 * input goes through `toml_config`, which yields a `FileConfig` whose fields are compared one by
 * one. Bad input goes straight to `decode_file_config`, whose error carries a message, a key path
 * and a line and column, or to `parse_and_validate_config`, whose error is one rendered text.
 * Messages are compared whole, so the key lists shared by the cases have to match the decoder's
 * wording and order exactly.
 */
#include "core/domain/config/config_decode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/domain/config/config_lookup.hpp"
#include "tests/unit/config_test_support.hpp"

namespace tallyforge::domain {
namespace {

using test_support::toml_config;

// Tail of the unknown-key message at the top level. The text is compared in full, so a key that is
// added, dropped or moved in the decoder's list has to change here too.
const std::string k_top_level_keys =
    "one of `extends`, `all`, `harnesses`, `exclude`, `model`, `models`, `system`, `reasoning`, "
    "`bypass`, `mode`, `timeout`, `output_format`, `stream`, `schema_file`, `schema_max_retries`, "
    "`server_overloaded_max_retries`, `max_parallel`, `run_mode`, `require_available`, `history`, "
    "`history_dir`, `history_pointer_file`, `history_labels`, `allowed_tools`, `denied_tools`, "
    "`hooks`, `env`, `harness`";
// Keys that a harness table and a variant table have in common. It has no leading "one of",
// because the two lists built from it put that in front and their own keys at the end.
const std::string k_shared_keys =
    "`model`, `reasoning`, `bin`, `args`, `plugins`, `apps`, `shared_model_catalog`, "
    "`model_catalog_refresh_seconds`, `analytics`, `app_server`, `allowed_tools`, `denied_tools`, "
    "`hooks`, `settings`, `env`";
// Built at start-up from `k_shared_keys`. Strings in one source file are initialized from top to
// bottom, so this line and the next list have to stay below it.
const std::string k_harness_keys = "one of " + k_shared_keys + ", `variant`";
const std::string k_variant_keys =
    "one of " + k_shared_keys + ", `env_file`, `env_from`, `unset_env`";
// Starts with the closing backquote, so a case writes the opening quote and the rejected name and
// then appends this. The pattern allows one first character plus up to 63 more, 64 in total.
const std::string k_variant_rule = "`; expected [A-Za-z0-9][A-Za-z0-9_-]{0,63}";

// Uses values such as `0`, `false` and `[]` on purpose. The fields compared with them are
// optionals, and an unset optional is not equal to `0` or `false`, so each comparison also proves
// that the key was recorded as set. Plain keys come before the first `[table]` header because TOML
// assigns every later key to that table.
TEST(DecodeFileConfig, ReadsEveryTopLevelKey) {
  const FileConfig config = toml_config(R"(
extends = "../shared/tallyforge.toml"
all = false
harnesses = ["codex", "claude-code:work"]
exclude = []
model = "m"
models = ["a", "b"]
system = "s"
reasoning = "high"
bypass = true
mode = "plan"
timeout = 0
output_format = "stream-json"
stream = true
schema_file = "schema.json"
schema_max_retries = 4294967295
server_overloaded_max_retries = 0
max_parallel = 0
run_mode = "parallel"
require_available = true
history = false
history_dir = "/h"
history_pointer_file = "/p"
allowed_tools = ["Read"]
denied_tools = ["Bash"]
hooks = [{command = "inline"}]

[history_labels]
team = "core"

[env]
A = "1"

[harness.codex]
model = "gpt"
)");
  EXPECT_EQ(config.extends, "../shared/tallyforge.toml");
  EXPECT_EQ(config.all, false);
  EXPECT_EQ(config.harnesses, (TextList{"codex", "claude-code:work"}));
  // An empty array decodes to a list that is set and empty, which differs from a key that was left
  // out.
  EXPECT_EQ(config.exclude, TextList{});
  EXPECT_EQ(config.model, "m");
  EXPECT_EQ(config.models, (TextList{"a", "b"}));
  EXPECT_EQ(config.system, "s");
  EXPECT_EQ(config.reasoning, "high");
  EXPECT_EQ(config.bypass, true);
  EXPECT_EQ(config.mode, PermissionMode::plan);
  // `0` is kept as a given value and is not turned into an unset timeout.
  EXPECT_EQ(config.timeout, 0u);
  EXPECT_EQ(config.output_format, OutputFormat::stream_json);
  EXPECT_EQ(config.stream, true);
  EXPECT_EQ(config.schema_file, "schema.json");
  // 4294967295 is the largest value 32 bits can hold. The refusal cases below try 4294967296, one
  // more, and expect an error.
  EXPECT_EQ(config.schema_max_retries, 4294967295u);
  EXPECT_EQ(config.server_overloaded_max_retries, 0u);
  EXPECT_EQ(config.max_parallel, 0u);
  EXPECT_EQ(config.run_mode, RunMode::parallel);
  EXPECT_EQ(config.require_available, true);
  EXPECT_EQ(config.history, false);
  EXPECT_EQ(config.history_dir, "/h");
  EXPECT_EQ(config.history_pointer_file, "/p");
  EXPECT_EQ(config.history_labels, (HistoryLabels{{"team", "core"}}));
  EXPECT_EQ(config.allowed_tools, TextList{"Read"});
  EXPECT_EQ(config.denied_tools, TextList{"Bash"});
  // These two checks stop the test on failure, because the next line dereferences the optional and
  // reads its first element.
  ASSERT_TRUE(config.hooks.has_value());
  ASSERT_EQ(config.hooks->size(), 1u);
  EXPECT_EQ(config.hooks->front().command, "inline");
  EXPECT_EQ(config.env, (EnvTable{{"A", "1"}}));
  // `at` throws when the entry is missing, which fails the test, whereas `operator[]` would
  // quietly add an empty harness.
  EXPECT_EQ(config.harness.at("codex").model, "gpt");
}

TEST(DecodeFileConfig, EmptyFileSetsNothing) {
  EXPECT_TRUE(is_empty_config(toml_config("")));
  // Bare `[env]` and `[harness]` headers only create empty tables, and a map without entries does
  // not count as set.
  EXPECT_TRUE(is_empty_config(toml_config("# only a comment\n[env]\n[harness]\n")));
}

// TOML can write an array of tables as repeated `[[hooks]]` headers or as one inline array. Both
// have to give the same entries in the same order, the first with all five keys and the second
// with `command` alone.
TEST(DecodeFileConfig, HookEntriesFromHeadersOrInlineTablesAreTheSame) {
  const FileConfig headers = toml_config(R"(
[[hooks]]
command = "gate {harness}"
matcher = "Bash"
timeout = 30
plugin_name = "guard"
harnesses = ["codex"]

[[hooks]]
command = "log"
)");
  const FileConfig inline_tables = toml_config(
      "hooks = [{command = \"gate {harness}\", matcher = \"Bash\", timeout = 30, plugin_name = "
      "\"guard\", harnesses = [\"codex\"]}, {command = \"log\"}]");
  // Iterates over pointers so that both configs run through identical checks without being copied.
  for (const FileConfig* config : {&headers, &inline_tables}) {
    ASSERT_TRUE(config->hooks.has_value());
    ASSERT_EQ(config->hooks->size(), 2u);
    const HookEntry& first = config->hooks->front();
    EXPECT_EQ(first.command, "gate {harness}");
    EXPECT_EQ(first.matcher, "Bash");
    EXPECT_EQ(first.timeout, 30u);
    EXPECT_EQ(first.plugin_name, "guard");
    EXPECT_EQ(first.harnesses, TextList{"codex"});
    const HookEntry& second = config->hooks->back();
    EXPECT_EQ(second.command, "log");
    // True if any optional of the second entry is set, so this shows that nothing leaks over from
    // the first hook.
    EXPECT_FALSE(second.matcher || second.timeout || second.plugin_name || second.harnesses);
  }
  // `hooks = []` is a set, empty list, so code reading it can tell "no hooks" from "hooks not
  // mentioned".
  const FileConfig no_hooks = toml_config("hooks = []");
  ASSERT_TRUE(no_hooks.hooks.has_value());
  EXPECT_TRUE(no_hooks.hooks->empty());
}

// Covers each key of a harness table and the ways a variant can come into being: a bare header, a
// header with keys, or only a nested `settings` header. Here `hooks` is given a string, which the
// top level would refuse, because a harness keeps that value as raw TOML.
TEST(DecodeFileConfig, HarnessAndVariantTables) {
  const FileConfig config = toml_config(R"(
[harness.codex]
model = "gpt"
reasoning = "low"
bin = "/opt/codex"
args = []
plugins = true
apps = false
shared_model_catalog = false
model_catalog_refresh_seconds = 1
analytics = true
app_server = "per-dispatch"
allowed_tools = ["a"]
denied_tools = ["d"]
hooks = "kept raw"
env = {A = "1"}

[harness.codex.settings]
nested = {list = [1, {x = true}]}

[harness.codex.variant.B]
[harness.codex.variant.a]
env_file = "creds.env"
env_from = {OPENAI_API_KEY = "OPENAI_API_KEY_WORK"}
unset_env = []
[harness.codex.variant.Work-2_b.settings]
deep = 1
[harness.codex.variant.9]
[harness.codex.variant.x]
)");
  const HarnessConfig& codex = config.harness.at("codex");
  EXPECT_EQ(codex.model, "gpt");
  EXPECT_EQ(codex.reasoning, "low");
  EXPECT_EQ(codex.bin, "/opt/codex");
  // `args = []` is recorded as a set, empty list, which lets it override a list from elsewhere.
  EXPECT_EQ(codex.args, TextList{});
  EXPECT_EQ(codex.plugins, true);
  EXPECT_EQ(codex.apps, false);
  EXPECT_EQ(codex.shared_model_catalog, false);
  EXPECT_EQ(codex.model_catalog_refresh_seconds, 1u);
  EXPECT_EQ(codex.analytics, true);
  EXPECT_EQ(codex.app_server, AppServerMode::per_dispatch);
  EXPECT_EQ(codex.allowed_tools, TextList{"a"});
  EXPECT_EQ(codex.denied_tools, TextList{"d"});
  ASSERT_TRUE(codex.hooks.has_value());
  // The value is still the string from the file, so no hook entries were decoded from it.
  EXPECT_EQ(codex.hooks->as_string(), "kept raw");
  ASSERT_TRUE(codex.settings.has_value());
  // A reference into the tree owned by `config`, valid only while `config` lives. The path is
  // `settings`, then `nested`, then `list`, whose second element is an inline table.
  const support::TomlArray& nested =
      codex.settings->as_table().find("nested")->as_table().find("list")->as_array();
  ASSERT_EQ(nested.size(), 2u);
  EXPECT_TRUE(nested[1].as_table().find("x")->as_boolean());
  EXPECT_EQ(codex.env, (EnvTable{{"A", "1"}}));

  std::vector<std::string> names;
  for (const auto& [name, variant] : codex.variant) names.push_back(name);
  // Variants are iterated in byte order of their names and not in file order: digits sort before
  // capitals and capitals before small letters, so `B`, declared first, comes after `9` and before
  // `a`.
  EXPECT_EQ(names, (std::vector<std::string>{"9", "B", "Work-2_b", "a", "x"}));
  const VariantConfig& a = codex.variant.at("a");
  EXPECT_EQ(a.env_file, "creds.env");
  EXPECT_EQ(a.env_from, (EnvTable{{"OPENAI_API_KEY", "OPENAI_API_KEY_WORK"}}));
  EXPECT_EQ(a.unset_env, TextList{});
  // The file has no `[harness.codex.variant.Work-2_b]` header of its own. The deeper `settings`
  // header is enough to create the variant.
  EXPECT_EQ(codex.variant.at("Work-2_b").settings->as_table().find("deep")->as_integer(), 1);
  // A name of 64 characters is the longest one accepted. The refusal cases contain the same header
  // with 65.
  EXPECT_TRUE(toml_config("[harness.codex.variant." + std::string(64, 'v') + "]")
                  .harness.at("codex")
                  .variant.contains(std::string(64, 'v')));
}

// A header without keys still creates the harness entry, so `at` succeeds, yet each field stays
// unset and the lookups answer with their defaults. Two of those defaults are not zero or false:
// the shared catalog is on and the refresh interval is 3600 seconds.
TEST(DecodeFileConfig, EmptyHarnessTableReadsAsDefaults) {
  const FileConfig config = toml_config("[harness.codex]");
  const HarnessConfig& codex = config.harness.at("codex");
  EXPECT_TRUE(codex.env.empty() && codex.variant.empty() && !codex.model && !codex.plugins);
  EXPECT_FALSE(lookup_plugins(config, "codex") || lookup_apps(config, "codex") ||
               lookup_analytics(config, "codex"));
  EXPECT_TRUE(lookup_shared_model_catalog(config, "codex"));
  EXPECT_EQ(lookup_model_catalog_refresh_seconds(config, "codex"), 3600u);
  EXPECT_EQ(lookup_app_server(config, "codex"), AppServerMode::shared);
}

// One refused input with the exact error expected for it. `name` only labels a failure in the test
// output.
struct ErrorCase {
  std::string name;
  std::string toml;
  // Line and column both count from 1.
  std::uint32_t line;
  std::uint32_t column;
  // For an unknown or missing key this is the path of the table that holds it, so it is empty at
  // the top level. For a bad value it is the path of the value itself, with array indexes as in
  // `models[1]`.
  std::string key_path;
  std::string message;
};

// The position follows the kind of error. An unknown key is reported where the key starts, a bad
// value where the value starts, and a missing `command` at the header of its hook.
TEST(DecodeFileConfig, RefusesWithThePositionAndAMessage) {
  const std::vector<ErrorCase> cases = {
      {"top-level key in the wrong case", "Model = \"x\"", 1, 1, "",
       "unknown key `Model`, expected " + k_top_level_keys},
      {"misspelled top-level key", "\nharness_list = []", 2, 1, "",
       "unknown key `harness_list`, expected " + k_top_level_keys},
      {"no session_dir key", "session_dir = \"/s\"", 1, 1, "",
       "unknown key `session_dir`, expected " + k_top_level_keys},
      {"boolean as a string", "all = \"true\"", 1, 7, "all", "expected a boolean, found a string"},
      {"list as a lone string", "harnesses = \"codex\"", 1, 13, "harnesses",
       "expected an array of strings, found a string"},
      {"list with a number", "models = [\"a\", 1]", 1, 16, "models[1]",
       "expected a string, found an integer"},
      {"float for an integer", "timeout = 1.5", 1, 11, "timeout",
       "expected an integer, found a float"},
      {"negative integer", "max_parallel = -1", 1, 16, "max_parallel",
       "expected a non-negative integer, found `-1`"},
      {"retry count above 32 bits", "schema_max_retries = 4294967296", 1, 22, "schema_max_retries",
       "expected an integer from 0 to 4294967295, found `4294967296`"},
      {"mode in the wrong case", "mode = \"Plan\"", 1, 8, "mode",
       "unknown variant `Plan`, expected one of `read-only`, `plan`, `default`, `edit`, `auto`, "
       "`bypass`"},
      {"run mode with a capital", "run_mode = \"Fallback\"", 1, 12, "run_mode",
       "unknown variant `Fallback`, expected `parallel` or `fallback`"},
      {"output format with an underscore", "output_format = \"stream_json\"", 1, 17,
       "output_format",
       "unknown variant `stream_json`, expected one of `text`, `json`, `stream-json`"},
      {"empty extends", "extends = \"\"", 1, 11, "extends",
       "`extends` must be a non-empty path without NUL"},
      {"extends with NUL", "extends = \"a\\u0000b\"", 1, 11, "extends",
       "`extends` must be a non-empty path without NUL"},
      {"label with an empty value", "[history_labels]\nteam = \"\"", 2, 8, "history_labels.team",
       "invalid history label `team`: value must not be empty"},
      {"first failing label in key order", "[history_labels]\nz = \"\"\n\"a b\" = \"x\"", 3, 9,
       "history_labels.\"a b\"",
       "invalid history label key `a b`: expected 1-64 ASCII letters, digits, `.`, `_`, or `-`, "
       "beginning with a letter or digit"},
      {"unknown hook key", "[[hooks]]\ncommand = \"x\"\nevent = \"pre\"", 3, 1, "hooks[0]",
       "unknown key `event`, expected one of `command`, `matcher`, `timeout`, `plugin_name`, "
       "`harnesses`"},
      {"hook without command", "[[hooks]]\nmatcher = \"Bash\"", 1, 1, "hooks[0]",
       "missing key `command`"},
      {"hooks as one table", "[hooks]\ncommand = \"x\"", 1, 1, "hooks",
       "expected an array of tables, found a table"},
      {"env value as a number", "[env]\nA = 1", 2, 5, "env.A",
       "expected a string, found an integer"},
      {"harness as a string", "harness = \"codex\"", 1, 11, "harness",
       "expected a table of harness tables, found a string"},
      {"harness table as a number", "[harness]\ncodex = 3", 2, 9, "harness.codex",
       "expected a harness table, found an integer"},
      {"misspelled harness key", "[harness.codex]\nmodle = \"x\"", 2, 1, "harness.codex",
       "unknown key `modle`, expected " + k_harness_keys},
      {"variant key in a harness table", "[harness.codex]\nenv_file = \"x\"", 2, 1, "harness.codex",
       "unknown key `env_file`, expected " + k_harness_keys},
      {"misspelled variant key", "[harness.codex.variant.w]\nmodle = \"x\"", 2, 1,
       "harness.codex.variant.w", "unknown key `modle`, expected " + k_variant_keys},
      {"variant inside a variant", "[harness.codex.variant.w.variant.x]", 1, 26,
       "harness.codex.variant.w", "unknown key `variant`, expected " + k_variant_keys},
      {"plugins as a string", "[harness.codex]\nplugins = \"true\"", 2, 11, "harness.codex.plugins",
       "expected a boolean, found a string"},
      {"args as a lone string", "[harness.codex]\nargs = \"-x\"", 2, 8, "harness.codex.args",
       "expected an array of strings, found a string"},
      {"refresh of 0", "[harness.codex]\nmodel_catalog_refresh_seconds = 0", 2, 33,
       "harness.codex.model_catalog_refresh_seconds",
       "expected an integer of at least 1, found `0`"},
      {"refresh of -1", "[harness.codex]\nmodel_catalog_refresh_seconds = -1", 2, 33,
       "harness.codex.model_catalog_refresh_seconds",
       "expected an integer of at least 1, found `-1`"},
      {"app server spelling", "[harness.codex]\napp_server = \"Shared\"", 2, 14,
       "harness.codex.app_server", "unknown variant `Shared`, expected `shared` or `per-dispatch`"},
      {"env_from value as a number", "[harness.codex.variant.w]\nenv_from = {A = 1}", 2, 17,
       "harness.codex.variant.w.env_from.A", "expected a string, found an integer"},
      {"empty variant name", "[harness.codex.variant.\"\"]", 1, 24, "harness.codex.variant.\"\"",
       "invalid harness variant name `" + k_variant_rule},
      {"variant name with a dash first", "[harness.codex.variant.-x]", 1, 24,
       "harness.codex.variant.-x", "invalid harness variant name `-x" + k_variant_rule},
      {"variant name with an underscore first", "[harness.codex.variant._x]", 1, 24,
       "harness.codex.variant._x", "invalid harness variant name `_x" + k_variant_rule},
      {"variant name of 65 characters", "[harness.codex.variant." + std::string(65, 'v') + "]", 1,
       24, "harness.codex.variant." + std::string(65, 'v'),
       "invalid harness variant name `" + std::string(65, 'v') + k_variant_rule},
      {"variant name with a dot", "[harness.codex.variant.\"a.b\"]", 1, 24,
       "harness.codex.variant.\"a.b\"", "invalid harness variant name `a.b" + k_variant_rule},
      {"variant name with a non-ASCII letter", "[harness.codex.variant.\"\xc3\xa9\"]", 1, 24,
       "harness.codex.variant.\"\xc3\xa9\"",
       "invalid harness variant name `\xc3\xa9" + k_variant_rule},
  };
  for (const ErrorCase& c : cases) {
    // Adds the case name to every failure below, since all cases share the same source lines.
    SCOPED_TRACE(c.name);
    const auto config = decode_file_config(c.toml);
    // Has to stop the test when decoding succeeds, because the lines below read `error()`, which
    // exists only after a failure.
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message, c.message);
    EXPECT_EQ(config.error().key_path, c.key_path);
    EXPECT_EQ(config.error().position.line, c.line);
    EXPECT_EQ(config.error().position.column, c.column);
  }
}

// Here the error is finished text: position, key path, message, then the source line and a caret.
// The caret is placed by column: after the bar come one space of margin and seven more, which puts
// it under column 8, the opening quote of `"Plan"`.
TEST(ParseAndValidateConfig, RendersThePositionAndTheOffendingLine) {
  EXPECT_EQ(parse_and_validate_config("model = \"m\"\nmode = \"Plan\"\n").error(),
            "line 2, column 8, in `mode`: unknown variant `Plan`, expected one of `read-only`, "
            "`plan`, `default`, `edit`, `auto`, `bypass`\n"
            "  2 | mode = \"Plan\"\n"
            "    |        ^");
  // An unknown harness id gives a message without position or source excerpt, unlike the mode
  // error above.
  EXPECT_EQ(parse_and_validate_config("[harness.nosuch]\n").error(),
            "unknown harness id `nosuch`. valid ids: claude-code, codex, opencode, goose, qwen, "
            "crush, copilot, cursor");
  // The same kind of table with a known id passes, so the refusal above is about the id and not
  // the table.
  EXPECT_TRUE(parse_and_validate_config("[harness.claude-code]\nmodel = \"m\"").has_value());
}

// Errors from the TOML parser itself are rendered in the same layout as decoding errors, but
// without a key path, since the text ends its position with a colon right after the column.
TEST(ParseAndValidateConfig, SyntaxErrorsAndDuplicateKeysCarryTheirLine) {
  // The value is missing, so the column is one past the last character: `model = ` takes 8 columns
  // and the line ends at 9.
  EXPECT_EQ(parse_and_validate_config("model = \n").error(),
            "line 1, column 9: expected value, found the end of the line\n"
            "  1 | model = \n"
            "    |         ^");
  EXPECT_EQ(parse_and_validate_config("model = \"a\"\nmodel = \"b\"\n").error(),
            "line 2, column 9: cannot redefine existing string 'model'\n"
            "  2 | model = \"b\"\n"
            "    |         ^");
}

}  // namespace
}  // namespace tallyforge::domain
