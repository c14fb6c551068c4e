/*
 * Checks the view that shows each setting together with the layer it came from. Layers built from
 * TOML go through `build_config_view`, and the result is compared as serialized JSON, as a generic
 * JSON value or through the view's own fields. The expected texts fix the key order, the defaults,
 * and the way unset values, maps, harness blocks and variants appear. Most tests cut one part out
 * of the document with `json_of`, so a failure points at a single setting.
 */
#include "core/domain/config/config_view.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/unit/config_test_support.hpp"

namespace tallyforge::domain {
namespace {

using test_support::toml_config;

// The paths serve as layer names and come back as `source` values; the TOML text itself is given
// inline by each test.
constexpr std::string_view k_user = "/home/u/.config/tallyforge/config.toml";
constexpr std::string_view k_project = "/work/p/tallyforge.toml";

// The order of the list is the precedence: a later entry overrides an earlier one.
std::vector<ConfigLayer> layers(
    std::initializer_list<std::pair<std::string_view, std::string_view>> files) {
  std::vector<ConfigLayer> out;
  for (const auto& [name, toml] : files) out.push_back({std::string(name), toml_config(toml)});
  return out;
}

// The compact JSON of the part of the document at a JSON pointer.
std::string json_of(const std::vector<ConfigLayer>& input, const std::string& pointer) {
  // Parsing into `ordered_json` keeps the keys in the order they were written, so the comparisons
  // also check key order; plain `nlohmann::json` would sort them and hide a change. A pointer that
  // matches nothing makes `at` throw, which fails the test.
  const std::string text =
      serialize_config_view(build_config_view(input), support::JsonLayout::compact);
  return nlohmann::ordered_json::parse(text)
      .at(nlohmann::ordered_json::json_pointer(pointer))
      .dump();
}

TEST(ConfigView, NoLayersShowOnlyTheDefaults) {
  // A setting without a value or a default has null for both `value` and `source`, and a built-in
  // default names `default` as its source. The tables `history_labels`, `env` and `harness` have
  // no such wrapper and are plain empty objects.
  EXPECT_EQ(
      serialize_config_view(build_config_view({}), support::JsonLayout::compact),
      R"({"schema_version":"0.12","config_files":[],)"
      R"("all":{"value":null,"source":null},"harnesses":{"value":null,"source":null},)"
      R"("exclude":{"value":null,"source":null},"model":{"value":null,"source":null},)"
      R"("models":{"value":null,"source":null},"system":{"value":null,"source":null},)"
      R"("reasoning":{"value":null,"source":null},"bypass":{"value":false,"source":"default"},)"
      R"("mode":{"value":null,"source":null},"timeout":{"value":null,"source":null},)"
      R"("output_format":{"value":null,"source":null},"stream":{"value":false,"source":"default"},)"
      R"("schema_file":{"value":null,"source":null},"schema_max_retries":{"value":null,"source":null},)"
      R"("server_overloaded_max_retries":{"value":2,"source":"default"},)"
      R"("max_parallel":{"value":null,"source":null},"run_mode":{"value":"fallback","source":"default"},)"
      R"("require_available":{"value":false,"source":"default"},"history":{"value":false,"source":"default"},)"
      R"("history_dir":{"value":null,"source":null},"history_pointer_file":{"value":null,"source":null},)"
      R"("history_labels":{},"allowed_tools":{"value":null,"source":null},)"
      R"("denied_tools":{"value":null,"source":null},"hooks":{"value":null,"source":null},)"
      R"("env":{},"harness":{}})");
}

TEST(ConfigView, PrettyLayoutIndentsByTwo) {
  const std::string text = serialize_config_view(
      build_config_view(layers({{k_user, "model = \"m\""}})), support::JsonLayout::pretty);
  // The opening of the document is compared exactly, as it shows nesting, indentation and the
  // array layout at once; later parts are looked up by substring.
  const std::string start =
      "{\n  \"schema_version\": \"0.12\",\n  \"config_files\": [\n    \"" + std::string(k_user) +
      "\"\n  ],\n  \"all\": {\n    \"value\": null,\n    \"source\": null\n  },\n";
  EXPECT_EQ(text.substr(0, start.size()), start);
  EXPECT_NE(text.find("  \"model\": {\n    \"value\": \"m\",\n    \"source\": \"" +
                      std::string(k_user) + "\"\n  },"),
            std::string::npos);
  // An empty object stays on one line even in the pretty layout.
  EXPECT_NE(text.find("\"history_labels\": {},"), std::string::npos);
  // The serializer ends at the closing brace and adds no newline.
  EXPECT_EQ(text.back(), '}');
}

TEST(ConfigView, LaterLayerWinsAndNamesItself) {
  auto input = layers({{k_user, "model = \"user\"\nexclude = [\"qwen\", \"goose\"]"},
                       {k_project, "model = \"project\"\nexclude = []"}});
  EXPECT_EQ(json_of(input, "/model"), R"({"value":"project","source":"/work/p/tallyforge.toml"})");
  // The project's empty list is a value of its own, so it hides the user's two entries instead of
  // falling back to them.
  EXPECT_EQ(json_of(input, "/exclude"), R"({"value":[],"source":"/work/p/tallyforge.toml"})");
  EXPECT_EQ(json_of(input, "/config_files"),
            R"(["/home/u/.config/tallyforge/config.toml","/work/p/tallyforge.toml"])");
  // Pushed last, the environment layer outranks both files, which moves `model` from `project` to
  // `env` along with its source.
  FileConfig environment;
  environment.model = "env";
  input.push_back({"environment", environment});
  EXPECT_EQ(json_of(input, "/model"), R"({"value":"env","source":"environment"})");
}

TEST(ConfigView, SelectionPairComesFromOneLayer) {
  // The project sets only `harnesses`, yet `all` from the user layer must vanish too; showing both
  // would mix two selections that no single layer made.
  const auto user_all = layers({{k_user, "all = true"}, {k_project, "harnesses = [\"codex\"]"}});
  EXPECT_EQ(json_of(user_all, "/all"), R"({"value":null,"source":null})");
  EXPECT_EQ(json_of(user_all, "/harnesses"),
            R"({"value":["codex"],"source":"/work/p/tallyforge.toml"})");

  const auto swapped = layers({{k_user, "harnesses = [\"codex\"]"}, {k_project, "all = true"}});
  EXPECT_EQ(json_of(swapped, "/all"), R"({"value":true,"source":"/work/p/tallyforge.toml"})");
  EXPECT_EQ(json_of(swapped, "/harnesses"), R"({"value":null,"source":null})");

  // The project layer sets neither half, so both come from the user layer. `false` and `[]` count
  // as set values and are shown with their source, not as null.
  const auto both = layers({{k_user, "all = false\nharnesses = []"}, {k_project, "model = \"m\""}});
  EXPECT_EQ(json_of(both, "/all"),
            R"({"value":false,"source":"/home/u/.config/tallyforge/config.toml"})");
  EXPECT_EQ(json_of(both, "/harnesses"),
            R"({"value":[],"source":"/home/u/.config/tallyforge/config.toml"})");
}

TEST(ConfigView, MapsTakeEachKeyFromItsLastSetter) {
  const auto input =
      layers({{k_user, "[env]\nSHARED = \"user\"\nONLY = \"u\"\n[history_labels]\nteam = \"a\""},
              {k_project, "[env]\nSHARED = \"project\""}});
  // Each key carries its own source, so one table can mix layers. Keys come out sorted: `ONLY`
  // precedes `SHARED` although the TOML text has them the other way round.
  EXPECT_EQ(json_of(input, "/env"),
            R"({"ONLY":{"value":"u","source":"/home/u/.config/tallyforge/config.toml"},)"
            R"("SHARED":{"value":"project","source":"/work/p/tallyforge.toml"}})");
  EXPECT_EQ(json_of(input, "/history_labels"),
            R"({"team":{"value":"a","source":"/home/u/.config/tallyforge/config.toml"}})");
}

TEST(ConfigView, HookListComesWholeFromTheLastLayer) {
  const auto input =
      layers({{k_user, "[[hooks]]\ncommand = \"one\"\n[[hooks]]\ncommand = \"two\""},
              {k_project, "[[hooks]]\ncommand = \"gate\"\ntimeout = 5\nharnesses = [\"codex\"]"}});
  // The project's one hook replaces the user's two. Hook fields left out of the TOML, here
  // `matcher` and `plugin_name`, are written as null, and the source belongs to the list as a
  // whole rather than to a single hook.
  EXPECT_EQ(json_of(input, "/hooks"),
            R"({"value":[{"command":"gate","matcher":null,"timeout":5,"plugin_name":null,)"
            R"("harnesses":["codex"]}],"source":"/work/p/tallyforge.toml"})");
}

TEST(ConfigView, HarnessBlocksShowOnlyTheirOwnTables) {
  // An empty `[harness.claude-code]` table is enough to create a block. The top-level `model =
  // "top"` must not leak into either block, as the view shows what each level sets and not the
  // value in effect.
  const auto input = layers({{k_user, "model = \"top\"\n[harness.codex]\nmodel = \"gpt\""},
                             {k_project, "[harness.claude-code]"}});
  EXPECT_EQ(
      json_of(input, "/harness/claude-code"),
      R"({"model":{"value":null,"source":null},"reasoning":{"value":null,"source":null},)"
      R"("bin":{"value":null,"source":null},"args":{"value":null,"source":null},)"
      R"("allowed_tools":{"value":null,"source":null},"denied_tools":{"value":null,"source":null},)"
      R"("hooks":{"value":null,"source":null},"settings":{"value":null,"source":null},)"
      R"("env":{},"variant":{}})");
  // The codex block has six more settings, from `plugins` to `app_server`, placed between `args`
  // and `allowed_tools`. Each has a default, so none of them is null when the layers leave it out.
  EXPECT_EQ(
      json_of(input, "/harness/codex"),
      R"({"model":{"value":"gpt","source":"/home/u/.config/tallyforge/config.toml"},)"
      R"("reasoning":{"value":null,"source":null},"bin":{"value":null,"source":null},)"
      R"("args":{"value":null,"source":null},"plugins":{"value":false,"source":"default"},)"
      R"("apps":{"value":false,"source":"default"},)"
      R"("shared_model_catalog":{"value":true,"source":"default"},)"
      R"("model_catalog_refresh_seconds":{"value":3600,"source":"default"},)"
      R"("analytics":{"value":false,"source":"default"},)"
      R"("app_server":{"value":"shared","source":"default"},)"
      R"("allowed_tools":{"value":null,"source":null},"denied_tools":{"value":null,"source":null},)"
      R"("hooks":{"value":null,"source":null},"settings":{"value":null,"source":null},)"
      R"("env":{},"variant":{}})");
  // Iterating the typed view shows the order of the harness map itself: sorted by id, although
  // `codex` was configured by the earlier layer.
  const ConfigView view = build_config_view(input);
  std::vector<std::string> ids;
  for (const auto& [id, harness] : view.harness) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"claude-code", "codex"}));
}

TEST(ConfigView, VariantBlocks) {
  // The layers put codex settings at harness level in one file and its variants in the other, so
  // inheritance has to work across layers and keep the original source.
  const auto input = layers(
      {{k_user,
        "[harness.codex]\nplugins = true\nmodel = \"gpt\"\n"
        "[harness.claude-code.variant.work]\nenv_file = \"w.env\"\nunset_env = [\"A\"]"},
       {k_project,
        "[harness.codex.variant.fast]\nreasoning = \"low\"\n"
        "[harness.codex.variant.off]\nplugins = false\n"
        "[harness.claude-code.variant.home]\nenv_from = {K = \"K_HOME\"}\nenv = {E = \"1\"}"}});
  // A codex variant inherits the codex-only settings of its harness view,
  // nothing else.
  EXPECT_EQ(json_of(input, "/harness/codex/variant/fast/plugins"),
            R"({"value":true,"source":"/home/u/.config/tallyforge/config.toml"})");
  // No layer sets `apps`, so the variant shows the default with `default` as its source.
  EXPECT_EQ(json_of(input, "/harness/codex/variant/fast/apps"),
            R"({"value":false,"source":"default"})");
  // The harness has `model = "gpt"`, but the variant shows null because `model` is not a
  // codex-only setting.
  EXPECT_EQ(json_of(input, "/harness/codex/variant/fast/model"), R"({"value":null,"source":null})");
  // The variant's own `false` beats the inherited `true` and brings its own source along.
  EXPECT_EQ(json_of(input, "/harness/codex/variant/off/plugins"),
            R"({"value":false,"source":"/work/p/tallyforge.toml"})");
  // Other harnesses' variants: no codex-only keys; the variant-only keys
  // come after the shared ones, `env` last.
  EXPECT_EQ(
      json_of(input, "/harness/claude-code/variant/home"),
      R"({"model":{"value":null,"source":null},"reasoning":{"value":null,"source":null},)"
      R"("bin":{"value":null,"source":null},"args":{"value":null,"source":null},)"
      R"("allowed_tools":{"value":null,"source":null},"denied_tools":{"value":null,"source":null},)"
      R"("hooks":{"value":null,"source":null},"settings":{"value":null,"source":null},)"
      R"("env_file":{"value":null,"source":null},)"
      R"("env_from":{"K":{"value":"K_HOME","source":"/work/p/tallyforge.toml"}},)"
      R"("unset_env":{"value":null,"source":null},)"
      R"("env":{"E":{"value":"1","source":"/work/p/tallyforge.toml"}}})");
  // `work` comes from the user file and `home` from the project file; the variant table merges by
  // name, so neither hides the other.
  EXPECT_EQ(json_of(input, "/harness/claude-code/variant/work/unset_env"),
            R"({"value":["A"],"source":"/home/u/.config/tallyforge/config.toml"})");
}

TEST(ConfigView, TomlValuesAreShownAsJson) {
  const auto input =
      layers({{k_user,
               "[harness.claude-code.settings]\nz = 1\na = [1.5, \"s\", true]\n"
               "when = 1979-05-27T07:32:00Z\nnan = nan\n[harness.claude-code.settings.m]\nb = 2"}});
  // JSON has no NaN, so `nan` becomes null, and a date-time becomes an object with one marker key
  // that holds its text. Keys are sorted at this level: `z` is written first in the TOML but comes
  // last here.
  EXPECT_EQ(json_of(input, "/harness/claude-code/settings/value"),
            R"({"a":[1.5,"s",true],"m":{"b":2},"nan":null,)"
            R"("when":{"$__toml_private_datetime":"1979-05-27T07:32:00Z"},"z":1})");
}

TEST(ConfigView, GenericValueSortsEveryObject) {
  const auto input = layers({{k_user, "model = \"m\"\n[[hooks]]\ncommand = \"c\""}});
  // Plain `nlohmann::json` keeps object keys sorted, so `source` comes before `value` here, the
  // reverse of the serialized document.
  const nlohmann::json value = config_view_to_value(build_config_view(input));
  EXPECT_EQ(value.at("model").dump(),
            R"({"source":"/home/u/.config/tallyforge/config.toml","value":"m"})");
  EXPECT_EQ(
      value.at("hooks").at("value").dump(),
      R"([{"command":"c","harnesses":null,"matcher":null,"plugin_name":null,"timeout":null}])");
  // In sorted order the first key is `all`, where the serialized document starts with
  // `schema_version`.
  EXPECT_EQ(value.begin().key(), "all");
}

}  // namespace
}  // namespace tallyforge::domain
