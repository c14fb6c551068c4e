/*
 * Checks the sourced view of layered configuration and its text rendering. Each test builds named
 * layers from TOML, weakest first, and passes them to `build_config_view`. The result is then read
 * through its typed fields with `expect_sourced`, as JSON written by `write_config_view`, or as
 * text from `render_config_text`. Typed checks cover single values and their sources, while the
 * JSON comparisons also fix key order and the form of unset values.
 */
#include "core/domain/config_view.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/domain/config_view_text.hpp"
#include "tests/unit/config_test_support.hpp"

namespace tallyforge::domain {
namespace {

// The name becomes the `source` of whatever the TOML text sets, so short names such as `u` and `p`
// keep the expected JSON readable.
ConfigLayer layer(std::string name, std::string_view toml_text) {
  return ConfigLayer{std::move(name), test_support::toml_config(toml_text)};
}

// Writes the view through a `JsonWriter` into a string. A false result from `finish` is recorded
// as a failure without stopping, so the caller still gets the text to compare.
std::string compact(const ConfigView& view) {
  std::string out;
  support::JsonWriter writer(out);
  write_config_view(writer, view);
  EXPECT_TRUE(writer.finish());
  return out;
}

// The JSON text of one part of the document, found by JSON pointer.
std::string part(const ConfigView& view, const char* pointer) {
  // An ordered document keeps the keys as they were written, so comparing a part also checks its
  // key order. A pointer that matches nothing throws and fails the test.
  const nlohmann::ordered_json document = nlohmann::ordered_json::parse(compact(view));
  return support::to_json_text(document.at(nlohmann::ordered_json::json_pointer(pointer)));
}

// Compares value and source separately, so a failure shows which of them is wrong. Callers that
// pass a bare literal or `std::nullopt` must name `T`, as in `expect_sourced<bool>(...)`, because
// it cannot be deduced through `std::optional` from such an argument.
template <class T>
void expect_sourced(const Sourced<T>& sourced, const std::optional<T>& value,
                    const std::optional<std::string>& source) {
  EXPECT_EQ(sourced.value, value);
  EXPECT_EQ(sourced.source, source);
}

TEST(ConfigView, WithoutLayersEverySettingIsUnsetOrItsDefault) {
  // Settings appear in a fixed order that is not alphabetical, and all of them are present even
  // without layers. Null in both fields means unset, `"source":"default"` marks a built-in value,
  // and the three tables are bare empty objects.
  EXPECT_EQ(
      compact(build_config_view({})),
      R"({"schema_version":"0.12","config_files":[],"all":{"value":null,"source":null},)"
      R"("harnesses":{"value":null,"source":null},"exclude":{"value":null,"source":null},)"
      R"("model":{"value":null,"source":null},"models":{"value":null,"source":null},)"
      R"("system":{"value":null,"source":null},"reasoning":{"value":null,"source":null},)"
      R"("bypass":{"value":false,"source":"default"},"mode":{"value":null,"source":null},)"
      R"("timeout":{"value":null,"source":null},"output_format":{"value":null,"source":null},)"
      R"("stream":{"value":false,"source":"default"},"schema_file":{"value":null,"source":null},)"
      R"("schema_max_retries":{"value":null,"source":null},)"
      R"("server_overloaded_max_retries":{"value":2,"source":"default"},)"
      R"("max_parallel":{"value":null,"source":null},)"
      R"("run_mode":{"value":"fallback","source":"default"},)"
      R"("require_available":{"value":false,"source":"default"},)"
      R"("history":{"value":false,"source":"default"},"history_dir":{"value":null,"source":null},)"
      R"("history_pointer_file":{"value":null,"source":null},"history_labels":{},)"
      R"("allowed_tools":{"value":null,"source":null},"denied_tools":{"value":null,"source":null},)"
      R"("hooks":{"value":null,"source":null},"env":{},"harness":{}})");
}

TEST(ConfigView, TheLastLayerThatSetsAValueWinsAndNamesItself) {
  // Each layer sets a different mix: `model` is in all three, `exclude` in two, and `timeout` only
  // in the first, so each setting should name a different layer as its source.
  const std::vector<ConfigLayer> layers = {
      layer("/home/u/.config/tallyforge/config.toml",
            "model = \"user-model\"\nexclude = [\"goose\", \"qwen\"]\ntimeout = 30\n"
            "env = { SHARED = \"u\", ONLY_USER = \"1\" }\n"
            "history_labels = { team = \"a\" }\n"),
      layer("/p/tallyforge.toml",
            "model = \"project-model\"\nexclude = []\nenv = { SHARED = \"p\" }\n"
            "history_labels = { run = \"b\" }\n"),
      layer("environment", "model = \"env-model\"\n"),
  };
  const ConfigView view = build_config_view(layers);
  // The environment is listed among the files under its layer name, in the order the layers were
  // given.
  EXPECT_EQ(view.config_files,
            (std::vector<std::string>{"/home/u/.config/tallyforge/config.toml",
                                      "/p/tallyforge.toml", "environment"}));
  expect_sourced<std::string>(view.model, "env-model", "environment");
  // The empty list in the project layer is a real value and hides the two entries below it.
  expect_sourced<TextList>(view.exclude, TextList{}, "/p/tallyforge.toml");
  // No later layer mentions `timeout`, so 30 from the user file shows through both.
  expect_sourced<std::uint64_t>(view.timeout, 30, "/home/u/.config/tallyforge/config.toml");
  // The project table replaces only the key it repeats: `SHARED` changes to `p`, and `ONLY_USER`
  // keeps its value and source.
  EXPECT_EQ(part(view, "/env"),
            R"({"ONLY_USER":{"value":"1","source":"/home/u/.config/tallyforge/config.toml"},)"
            R"("SHARED":{"value":"p","source":"/p/tallyforge.toml"}})");
  // The two tables share no key, so both labels remain, sorted by key rather than by layer: `run`
  // from the later layer comes first.
  EXPECT_EQ(part(view, "/history_labels"),
            R"({"run":{"value":"b","source":"/p/tallyforge.toml"},)"
            R"("team":{"value":"a","source":"/home/u/.config/tallyforge/config.toml"}})");
}

TEST(ConfigView, AllAndHarnessesComeFromTheLastLayerThatSetsEither) {
  // One case of the table. `std::nullopt` for both a value and its source means that the setting
  // must appear as unset.
  struct Row {
    const char* name;
    std::vector<ConfigLayer> layers;
    std::optional<bool> all;
    std::optional<std::string> all_source;
    std::optional<TextList> harnesses;
    std::optional<std::string> harnesses_source;
  };
  // The pair is taken from a single layer, the last one that sets either half. In the third row
  // that is `u`, because `p` sets only `model`; in the first two it is `p`, and the half that `p`
  // leaves out becomes unset instead of falling back to `u`.
  const std::vector<Row> rows = {
      {"harnesses hide an earlier all",
       {layer("u", "all = true\n"), layer("p", "harnesses = [\"codex\"]\n")},
       std::nullopt, std::nullopt, TextList{"codex"}, "p"},
      {"all hides earlier harnesses",
       {layer("u", "harnesses = [\"codex\"]\n"), layer("p", "all = true\n")},
       true, "p", std::nullopt, std::nullopt},
      {"a layer setting both supplies both",
       {layer("u", "all = false\nharnesses = [\"qwen\"]\n"), layer("p", "model = \"m\"\n")},
       false, "u", TextList{"qwen"}, "u"},
      {"nothing sets either", {layer("u", "model = \"m\"\n")}, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ConfigView view = build_config_view(row.layers);
    expect_sourced(view.all, row.all, row.all_source);
    expect_sourced(view.harnesses, row.harnesses, row.harnesses_source);
  }
}

TEST(ConfigView, HooksComeWholeFromTheLastLayerThatHasThem) {
  // The earlier layer has more hooks than the later one, so a merge by position would leave `b`
  // behind and an append would give three.
  const ConfigView view = build_config_view(std::vector<ConfigLayer>{
      layer("u", "[[hooks]]\ncommand = \"a\"\n[[hooks]]\ncommand = \"b\"\n"),
      layer("p", "[[hooks]]\ncommand = \"c\"\nmatcher = \"Bash\"\ntimeout = 5\n"
                 "harnesses = [\"codex\"]\n"),
  });
  // The source sits beside the list, not in each hook, and the unset `plugin_name` is written as
  // null.
  EXPECT_EQ(part(view, "/hooks"),
            R"({"value":[{"command":"c","matcher":"Bash","timeout":5,"plugin_name":null,)"
            R"("harnesses":["codex"]}],"source":"p"})");
}

TEST(ConfigView, HarnessBlocksShowTheirOwnLevelAndCodexDefaults) {
  // The top-level `model` tests that nothing flows down into a harness block, and the empty
  // `claude-code` table tests that a bare header is enough to create one.
  const ConfigView view = build_config_view(std::vector<ConfigLayer>{
      layer("u", "model = \"top\"\n[harness.codex]\nmodel = \"gpt\"\n"),
      layer("p", "[harness.claude-code]\n"),
  });
  ASSERT_EQ(view.harness.size(), 2u);
  // Harness ids are sorted, so `claude-code` from the later layer precedes `codex`.
  EXPECT_EQ(view.harness.begin()->first, "claude-code");
  EXPECT_EQ(part(view, "/harness/claude-code"),
            R"({"model":{"value":null,"source":null},"reasoning":{"value":null,"source":null},)"
            R"("bin":{"value":null,"source":null},"args":{"value":null,"source":null},)"
            R"("allowed_tools":{"value":null,"source":null},)"
            R"("denied_tools":{"value":null,"source":null},"hooks":{"value":null,"source":null},)"
            R"("settings":{"value":null,"source":null},"env":{},"variant":{}})");
  // `model` shows the block's own `gpt` and not `top`. The codex-only settings follow `args`, each
  // with a default, so they are never null in this block even though neither layer sets them.
  EXPECT_EQ(part(view, "/harness/codex"),
            R"({"model":{"value":"gpt","source":"u"},"reasoning":{"value":null,"source":null},)"
            R"("bin":{"value":null,"source":null},"args":{"value":null,"source":null},)"
            R"("plugins":{"value":false,"source":"default"},)"
            R"("apps":{"value":false,"source":"default"},)"
            R"("shared_model_catalog":{"value":true,"source":"default"},)"
            R"("model_catalog_refresh_seconds":{"value":3600,"source":"default"},)"
            R"("analytics":{"value":false,"source":"default"},)"
            R"("app_server":{"value":"shared","source":"default"},)"
            R"("allowed_tools":{"value":null,"source":null},)"
            R"("denied_tools":{"value":null,"source":null},"hooks":{"value":null,"source":null},)"
            R"("settings":{"value":null,"source":null},"env":{},"variant":{}})");
}

TEST(ConfigView, VariantsInheritOnlyTheCodexSettingsOfTheirHarness) {
  // The codex harness is set up in `u` and its variant in `p`, while `claude-code` gets one
  // variant from each layer. This covers inheritance across layers and the merging of variants by
  // name.
  const std::vector<ConfigLayer> layers = {
      layer("u", "[harness.codex]\nplugins = true\nmodel = \"gpt\"\n"
                 "[harness.claude-code.variant.one]\nmodel = \"a\"\n"),
      layer("p", "[harness.codex.variant.work]\nenv_file = \"/w.env\"\n"
                 "env_from = { TOKEN = \"WORK_TOKEN\" }\nunset_env = [\"X\"]\n"
                 "[harness.claude-code.variant.two]\nmodel = \"b\"\n"),
  };
  const ConfigView view = build_config_view(layers);
  // The reference points into `view`, which therefore has to stay alive for the checks below.
  const VariantView& work = view.harness.at("codex").variant.at("work");
  // The harness sets `model = "gpt"`, but that setting is not inherited, so the variant shows it
  // as unset.
  expect_sourced<std::string>(work.model, std::nullopt, std::nullopt);
  // The codex settings are an optional group; the test stops here if it is missing, because the
  // next lines dereference it.
  ASSERT_TRUE(work.codex);
  // The inherited value keeps the layer that set it on the harness, `u`, and not `p`, where the
  // variant is defined.
  expect_sourced<bool>(work.codex->plugins, true, "u");
  // Set neither on the variant nor on the harness, so the default and its `default` source come
  // through.
  expect_sourced<AppServerMode>(work.codex->app_server, AppServerMode::shared, "default");
  EXPECT_EQ(part(view, "/harness/codex/variant/work/env_file"), R"({"value":"/w.env","source":"p"})");
  // Entries of `env_from` are tracked one by one like those of `env`, while `env_file` above has a
  // single source for its value.
  EXPECT_EQ(part(view, "/harness/codex/variant/work/env_from"),
            R"({"TOKEN":{"value":"WORK_TOKEN","source":"p"}})");

  const HarnessView& claude = view.harness.at("claude-code");
  // Each layer defines one variant; both are present, since a later layer adds to the variant
  // table instead of replacing it.
  ASSERT_EQ(claude.variant.size(), 2u);
  expect_sourced<std::string>(claude.variant.at("one").model, "a", "u");
  expect_sourced<std::string>(claude.variant.at("two").model, "b", "p");
  // Outside `codex` the optional group is absent altogether, not filled with defaults.
  EXPECT_FALSE(claude.variant.at("one").codex);
  // The variant block writes env_file, env_from, unset_env, env after the
  // shared keys; never the Codex-only keys outside "codex".
  EXPECT_EQ(part(view, "/harness/claude-code/variant/one"),
            R"({"model":{"value":"a","source":"u"},"reasoning":{"value":null,"source":null},)"
            R"("bin":{"value":null,"source":null},"args":{"value":null,"source":null},)"
            R"("allowed_tools":{"value":null,"source":null},)"
            R"("denied_tools":{"value":null,"source":null},"hooks":{"value":null,"source":null},)"
            R"("settings":{"value":null,"source":null},"env_file":{"value":null,"source":null},)"
            R"("env_from":{},"unset_env":{"value":null,"source":null},"env":{}})");

  // The first layer is reused, so the harness still says `plugins = true`; the variant's own
  // `false` has to win over it and name `p` as the source.
  const std::vector<ConfigLayer> overridden = {
      layers[0], layer("p", "[harness.codex.variant.work]\nplugins = false\n")};
  // The view is a temporary that lives until the end of this full statement, so the reference to
  // `plugins` stays valid during the check.
  expect_sourced<bool>(build_config_view(overridden).harness.at("codex").variant.at("work")
                           .codex->plugins,
                       false, "p");
}

TEST(ConfigView, RawTomlSettingsBecomeTheirJsonImage) {
  const ConfigView view = build_config_view(std::vector<ConfigLayer>{layer(
      "u", "[harness.goose.settings]\nzeta = nan\nalpha = 1979-05-27T07:32:00Z\nmid = [1, 2]\n")});
  // NaN has no JSON form and becomes null, and the date-time is wrapped in an object with one
  // marker key. The keys are sorted, so `zeta`, written first in the TOML, comes last.
  EXPECT_EQ(part(view, "/harness/goose/settings"),
            R"({"value":{"alpha":{"$__toml_private_datetime":"1979-05-27T07:32:00Z"},)"
            R"("mid":[1,2],"zeta":null},"source":"u"})");
}

TEST(ConfigView, GenericValueListsEveryObjectsKeysInByteOrder) {
  // An empty view is enough here, because every top-level key is present even when nothing is set.
  const nlohmann::json value = config_view_to_value(build_config_view({}));
  std::vector<std::string> keys;
  for (const auto& item : value.items()) keys.push_back(item.key());
  // Byte order places `_` before lowercase letters but a shorter name before any longer one that
  // starts with it, so `history` precedes `history_dir`, and `model` precedes `models`.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "all", "allowed_tools", "bypass", "config_files", "denied_tools", "env",
                      "exclude", "harness", "harnesses", "history", "history_dir",
                      "history_labels", "history_pointer_file", "hooks", "max_parallel", "mode",
                      "model", "models", "output_format", "reasoning", "require_available",
                      "run_mode", "schema_file", "schema_max_retries", "schema_version",
                      "server_overloaded_max_retries", "stream", "system", "timeout"}));
  // Sorting reaches the nested objects too: `source` comes before `value`, whereas the written
  // document puts `value` first.
  EXPECT_EQ(support::to_json_text(value.at("run_mode")),
            R"({"source":"default","value":"fallback"})");
}

TEST(ConfigText, WithoutLayers) {
  // The whole text is compared, so the order and wording of each line count. After `config files`
  // the names are sorted; a missing value reads `unset`, an empty table `none`, and a built-in
  // value is followed by `(default)`.
  EXPECT_EQ(render_config_text(build_config_view({})),
            "config files: none\n"
            "all: unset\n"
            "allowed_tools: unset\n"
            "bypass: false (default)\n"
            "denied_tools: unset\n"
            "env: none\n"
            "exclude: unset\n"
            "harness: none\n"
            "harnesses: unset\n"
            "history: false (default)\n"
            "history_dir: unset\n"
            "history_labels: none\n"
            "history_pointer_file: unset\n"
            "hooks: unset\n"
            "max_parallel: unset\n"
            "mode: unset\n"
            "model: unset\n"
            "models: unset\n"
            "output_format: unset\n"
            "reasoning: unset\n"
            "require_available: false (default)\n"
            "run_mode: fallback (default)\n"
            "schema_file: unset\n"
            "schema_max_retries: unset\n"
            "server_overloaded_max_retries: 2 (default)\n"
            "stream: false (default)\n"
            "system: unset\n"
            "timeout: unset\n");
}

TEST(ConfigText, SettingsMapsAndHarnessBlocks) {
  // The two harness tables are empty, so their lines can show only defaults, `unset` and `none`.
  // The `system` text holds TOML escapes for control characters, to test how these are printed.
  const ConfigView view = build_config_view(std::vector<ConfigLayer>{
      layer("/u.toml",
            "harnesses = [\"claude-code\", \"codex\"]\nexclude = []\n"
            "system = \"tab\\there\\u001b[0m cr\\r nl\\nnext\"\n"
            "env = { value = \"v\", source = \"s\" }\n"
            "[[hooks]]\ncommand = \"gate\"\nmatcher = \"Bash\"\n"
            "[harness.goose]\n"
            "[harness.codex]\n"),
      layer("environment", "model = \"m\"\n"),
  });
  const std::string text = render_config_text(view);
  // Lists and hooks are printed as compact JSON on one line, while a plain string such as `m` has
  // no quotes. In `system` the tab, escape and carriage return each turn into a space and the
  // newline stays, so that value runs over two lines.
  for (const char* line : {
           "config files: /u.toml, environment\n",
           "harnesses: [\"claude-code\",\"codex\"] (/u.toml)\n",
           "exclude: [] (/u.toml)\n",
           "model: m (environment)\n",
           "system: tab here [0m cr  nl\nnext (/u.toml)\n",
           "env: v (s)\n",
           "hooks: [{\"command\":\"gate\",\"harnesses\":null,\"matcher\":\"Bash\","
           "\"plugin_name\":null,\"timeout\":null}] (/u.toml)\n",
           "harness.codex.analytics: false (default)\n"
           "harness.codex.app_server: shared (default)\n"
           "harness.codex.apps: false (default)\n"
           "harness.codex.args: unset\n",
           "harness.codex.model_catalog_refresh_seconds: 3600 (default)\n",
           "harness.goose.args: unset\n"
           "harness.goose.bin: unset\n"
           "harness.goose.denied_tools: unset\n"
           "harness.goose.env: none\n",
           "harness.goose.settings: unset\n"
           "harness.goose.variant: none\n",
       }) {
    // The search ignores where in the text an entry stands, but an entry with several lines
    // matches only if they follow one another. On failure the full text is printed as well.
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n---\n" << text;
  }
  // The `codex` block above lists its special settings; under `goose` they must be absent, not
  // shown as unset.
  EXPECT_EQ(text.find("harness.goose.plugins"), std::string::npos);
  // The version is part of the JSON document only.
  EXPECT_EQ(text.find("schema_version"), std::string::npos);
}

}  // namespace
}  // namespace tallyforge::domain
