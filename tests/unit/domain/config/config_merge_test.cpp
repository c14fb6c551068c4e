/*
 * Checks how two configuration layers combine and how a whole stack of them folds into one. Each
 * merge test parses a lower and an upper TOML text and inspects the merged `FileConfig`, where the
 * upper layer wins by a rule that depends on the setting: plain values and lists are replaced,
 * maps merge by key, and `all` and `harnesses` move together. The fold tests pass layers from
 * weakest to strongest and also check which layer is remembered as the origin of a setting.
 */
#include "core/domain/config/config_merge.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/config_test_support.hpp"

namespace tallyforge::domain {
namespace {

using test_support::toml_config;

// The argument order is the precedence: `upper` overrides `lower`.
FileConfig merged(std::string_view lower, std::string_view upper) {
  return merge_layer(toml_config(lower), toml_config(upper));
}

TEST(MergeLayer, AllAndHarnessesTravelAsAPair) {
  // Setting either half of the pair drops the other half from below. What counts is that `all` is
  // set, not that it is true, so `all = false` still removes the list.
  const FileConfig project_all = merged("harnesses = [\"codex\"]", "all = false");
  EXPECT_EQ(project_all.all, false);
  EXPECT_FALSE(project_all.harnesses.has_value());

  const FileConfig project_list = merged("all = true", "harnesses = [\"codex\"]");
  EXPECT_FALSE(project_list.all.has_value());
  EXPECT_EQ(project_list.harnesses, TextList{"codex"});

  // The upper layer sets neither half, so the earlier `all` stays. `exclude` is not part of the
  // pair and stays as well.
  const FileConfig untouched = merged("all = true\nexclude = [\"qwen\"]", "model = \"m\"");
  EXPECT_EQ(untouched.all, true);
  EXPECT_EQ(untouched.exclude, TextList{"qwen"});
}

TEST(MergeLayer, ListsAndHookEntriesAreReplacedWhole) {
  const FileConfig config = merged(
      "allowed_tools = [\"Read\"]\nmodels = [\"a\", \"b\"]\n"
      "[[hooks]]\ncommand = \"one\"\n[[hooks]]\ncommand = \"two\"\n",
      "allowed_tools = []\n[[hooks]]\ncommand = \"three\"\n");
  // An empty list counts as set and so replaces `["Read"]`, while `models`, absent above, keeps
  // both entries.
  EXPECT_EQ(config.allowed_tools, TextList{});
  EXPECT_EQ(config.models, (TextList{"a", "b"}));
  ASSERT_TRUE(config.hooks.has_value());
  // Two hooks below and one above leave one hook; appending would give three.
  ASSERT_EQ(config.hooks->size(), 1u);
  EXPECT_EQ(config.hooks->front().command, "three");
}

TEST(MergeLayer, MapsMergeEntryByEntry) {
  const FileConfig config = merged(
      "[env]\nA = \"1\"\nSHARED = \"user\"\n[history_labels]\nteam = \"core\"\ntier = \"1\"\n",
      "[env]\nB = \"2\"\nSHARED = \"project\"\n[history_labels]\ntier = \"2\"\n");
  // `SHARED` is in both tables and takes the upper value; `A` and `B` are each in one table and
  // both survive.
  EXPECT_EQ(config.env, (EnvTable{{"A", "1"}, {"B", "2"}, {"SHARED", "project"}}));
  EXPECT_EQ(config.history_labels, (HistoryLabels{{"team", "core"}, {"tier", "2"}}));
}

TEST(MergeLayer, HarnessTablesMergeKeyByKey) {
  const FileConfig config = merged(
      "[harness.codex]\nargs = [\"--x\"]\nmodel = \"old\"\n"
      "[harness.codex.env]\nA = \"1\"\n"
      "[harness.codex.settings]\nkeep = 1\nreplaced = 2\n"
      "[harness.codex.variant.fast]\nmodel = \"f\"\nunset_env = [\"K\"]\n"
      "[harness.codex.variant.slow]\nunset_env = [\"K\"]\n"
      "[harness.qwen]\nmodel = \"q\"\n",
      "[harness.codex]\nmodel = \"new\"\n"
      "[harness.codex.settings]\nreplaced = 3\n"
      "[harness.codex.variant.fast]\nunset_env = []\n"
      "[harness.codex.variant.slow]\nunset_env = [\"L\"]\n"
      "[harness.codex.variant.new]\nbin = \"b\"\n");
  const HarnessConfig& codex = config.harness.at("codex");
  // `model` is set in both layers and is replaced, while `args` and `env` are absent from the
  // upper table and carry over.
  EXPECT_EQ(codex.model, "new");
  EXPECT_EQ(codex.args, TextList{"--x"});
  EXPECT_EQ(codex.env, (EnvTable{{"A", "1"}}));
  // The later settings table replaces the earlier one: `keep` is gone.
  ASSERT_TRUE(codex.settings.has_value());
  const support::TomlTable& settings = codex.settings->as_table();
  EXPECT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings.find("replaced")->as_integer(), 3);
  // An empty unset_env keeps the earlier list; a non-empty one replaces it.
  EXPECT_EQ(codex.variant.at("fast").model, "f");
  EXPECT_EQ(codex.variant.at("fast").unset_env, TextList{"K"});
  EXPECT_EQ(codex.variant.at("slow").unset_env, TextList{"L"});
  EXPECT_EQ(codex.variant.at("new").bin, "b");
  EXPECT_EQ(config.harness.at("qwen").model, "q");
}

TEST(MergeLayer, ExtendsNeverSurvives) {
  // `extends` is dropped even when the stronger layer sets it and nothing lies below.
  EXPECT_FALSE(merge_layer({}, toml_config("extends = \"base.toml\"")).extends.has_value());
}

TEST(FoldLayers, LastSetterWinsAndIsRemembered) {
  std::vector<ConfigLayer> layers;
  layers.push_back({"/home/u/.config/tallyforge/config.toml",
                    toml_config("stream = true\nall = true\nmodel = \"user\"\n[env]\nA = \"1\"")});
  layers.push_back(
      {"/p/tallyforge.toml", toml_config("harnesses = [\"codex\"]\nmodel = \"project\"")});
  // This layer is built in code and sets `stream` alone, so it must not disturb the origins of the
  // other settings.
  FileConfig environment;
  environment.stream = false;
  layers.push_back({"environment", environment});

  const LoadedConfig loaded = fold_layers(std::move(layers));
  EXPECT_EQ(loaded.config_files, (std::vector<std::string>{"/home/u/.config/tallyforge/config.toml",
                                                           "/p/tallyforge.toml", "environment"}));
  EXPECT_EQ(loaded.config.stream, false);
  EXPECT_EQ(loaded.origin("stream"), "environment");
  EXPECT_EQ(loaded.origin("model"), "/p/tallyforge.toml");
  EXPECT_EQ(loaded.origin("harnesses"), "/p/tallyforge.toml");
  // The user layer set `all`, but the project's `harnesses` displaced it, so it has no origin,
  // just like `timeout`, which no layer set.
  EXPECT_EQ(loaded.origin("all"), std::nullopt);
  EXPECT_EQ(loaded.origin("env"), "/home/u/.config/tallyforge/config.toml");
  EXPECT_EQ(loaded.origin("timeout"), std::nullopt);
}

TEST(FoldLayers, NoLayersGiveAnEmptyConfiguration) {
  const LoadedConfig loaded = fold_layers({});
  EXPECT_TRUE(is_empty_config(loaded.config));
  EXPECT_TRUE(loaded.config_files.empty());
}

}  // namespace
}  // namespace tallyforge::domain
