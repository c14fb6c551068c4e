/*
 * Checks how a setting is resolved for a selector such as `codex` or `codex:fast`. The variant is
 * asked first, then its harness table, then the top level for keys that exist there, and a
 * built-in default ends the search. Each test builds a small config from TOML in which the levels
 * hold different values, so the result shows which level answered.
 */
#include "core/domain/config/config_lookup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/config_test_support.hpp"

namespace tallyforge::domain {
namespace {

using test_support::toml_config;

// Copies the span into a vector, because spans have no `operator==` and could not be compared
// directly.
std::vector<std::string> list(std::span<const std::string> items) {
  return {items.begin(), items.end()};
}

TEST(ConfigLookup, VariantThenHarnessThenTopLevel) {
  // `fast` overrides the model and empties the allowed tools, while `slow` is declared but sets
  // nothing, so it shows the fall-through to the harness.
  const FileConfig config = toml_config(
      "model = \"top\"\nreasoning = \"high\"\nallowed_tools = [\"Top\"]\n"
      "[harness.codex]\nmodel = \"harness\"\nallowed_tools = [\"Harness\"]\n"
      "[harness.codex.variant.fast]\nmodel = \"variant\"\nallowed_tools = []\n"
      "[harness.codex.variant.slow]\n");
  EXPECT_EQ(lookup_model(config, "codex"), "harness");
  EXPECT_EQ(lookup_model(config, "codex:fast"), "variant");
  EXPECT_EQ(lookup_model(config, "codex:slow"), "harness");
  // A variant that is not declared is no error for a lookup; the harness value is used.
  EXPECT_EQ(lookup_model(config, "codex:undeclared"), "harness");
  EXPECT_EQ(lookup_model(config, "qwen"), "top");
  // Neither the variant nor the harness sets `reasoning`, so the search goes through both to the
  // top level.
  EXPECT_EQ(lookup_reasoning(config, "codex:fast"), "high");
  // An empty list at the variant hides the harness's list.
  EXPECT_EQ(list(lookup_allowed_tools(config, "codex:fast")), std::vector<std::string>{});
  EXPECT_EQ(list(lookup_allowed_tools(config, "codex:slow")), std::vector<std::string>{"Harness"});
  EXPECT_EQ(list(lookup_allowed_tools(config, "qwen")), std::vector<std::string>{"Top"});
  EXPECT_EQ(list(lookup_denied_tools(config, "codex")), std::vector<std::string>{});
}

TEST(ConfigLookup, DefaultsWhenNoLevelSetsAKey) {
  const FileConfig config = toml_config("[harness.codex]\n");
  // Three ways to find nothing: a harness with an empty table, one without a table, and a variant
  // that is not declared.
  for (const std::string_view selector : {"codex", "qwen", "codex:fast"}) {
    SCOPED_TRACE(std::string(selector));
    EXPECT_EQ(lookup_model(config, selector), std::nullopt);
    EXPECT_EQ(lookup_bin(config, selector), std::nullopt);
    EXPECT_TRUE(lookup_args(config, selector).empty());
    EXPECT_FALSE(lookup_plugins(config, selector));
    EXPECT_FALSE(lookup_apps(config, selector));
    EXPECT_TRUE(lookup_shared_model_catalog(config, selector));
    EXPECT_EQ(lookup_model_catalog_refresh_seconds(config, selector), 3600u);
    EXPECT_FALSE(lookup_analytics(config, selector));
    EXPECT_EQ(lookup_app_server(config, selector), AppServerMode::shared);
    // Raw TOML settings are returned by pointer, with null for unset, so callers have to check
    // before using them.
    EXPECT_EQ(lookup_hooks(config, selector), nullptr);
    EXPECT_EQ(lookup_settings(config, selector), nullptr);
  }
}

TEST(ConfigLookup, HarnessOnlyKeysIgnoreTheTopLevelAndFollowTheVariant) {
  // The harness turns the shared catalog off although its default is on, so a lookup that skipped
  // the harness table would be noticed. Variant `on` turns it back on.
  const FileConfig config = toml_config(
      "[harness.codex]\nshared_model_catalog = false\nmodel_catalog_refresh_seconds = 60\n"
      "app_server = \"per-dispatch\"\nbin = \"/opt/codex\"\nargs = [\"-x\"]\n"
      "[harness.codex.settings]\nk = 1\n"
      "[harness.codex.variant.on]\nshared_model_catalog = true\nargs = []\n"
      "[harness.codex.variant.plain]\n");
  EXPECT_FALSE(lookup_shared_model_catalog(config, "codex"));
  EXPECT_FALSE(lookup_shared_model_catalog(config, "codex:plain"));
  EXPECT_TRUE(lookup_shared_model_catalog(config, "codex:on"));
  EXPECT_EQ(lookup_model_catalog_refresh_seconds(config, "codex:on"), 60u);
  EXPECT_EQ(lookup_app_server(config, "codex:plain"), AppServerMode::per_dispatch);
  EXPECT_EQ(lookup_bin(config, "codex:on"), "/opt/codex");
  // The variant's empty `args` replaces the harness's `-x` and is not merged with it.
  EXPECT_TRUE(lookup_args(config, "codex:on").empty());
  EXPECT_EQ(list(lookup_args(config, "codex:plain")), std::vector<std::string>{"-x"});
  // Stops the test on null, since the next line dereferences the pointer.
  ASSERT_NE(lookup_settings(config, "codex:on"), nullptr);
  EXPECT_EQ(lookup_settings(config, "codex:on")->as_table().find("k")->as_integer(), 1);
}

TEST(ConfigLookup, VariantConfigNeedsAVariantPart) {
  const FileConfig config = toml_config("[harness.codex.variant.work]\nmodel = \"w\"\n");
  EXPECT_EQ(lookup_variant_config(config, "codex"), nullptr);
  EXPECT_EQ(lookup_variant_config(config, "codex:other"), nullptr);
  // The variant name exists, but under `codex`; variants are looked up within their own harness.
  EXPECT_EQ(lookup_variant_config(config, "qwen:work"), nullptr);
  ASSERT_NE(lookup_variant_config(config, "codex:work"), nullptr);
  EXPECT_EQ(lookup_variant_config(config, "codex:work")->model, "w");
}

TEST(ConfiguredBins, OnlyHarnessTablesContribute) {
  // A `bin` set only in a variant does not count as the harness's binary.
  EXPECT_TRUE(configured_bins(toml_config("[harness.codex.variant.w]\nbin = \"x\"\n")).empty());
  // `qwen` has a table but no `bin`, so it is left out of the map instead of appearing with an
  // empty path.
  EXPECT_EQ(configured_bins(toml_config("[harness.codex]\nbin = \"/c\"\n[harness.qwen]\n"
                                        "model = \"m\"\n[harness.crush]\nbin = \"cr\"\n")),
            (std::map<std::string, std::string>{{"codex", "/c"}, {"crush", "cr"}}));
}

}  // namespace
}  // namespace tallyforge::domain
