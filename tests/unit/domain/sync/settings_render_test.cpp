/*
 * Renders configuration into a harness's settings JSON and combines JSON documents. Rendering
 * starts from the settings table, lets configured tool lists and hooks replace what the table
 * says, and names the lists it has no place for. There are two ways of combining: merge_json adds
 * to arrays and removes nothing from them, while apply_exact_lists also takes out tool entries
 * that are not configured. Numbers are compared by kind as well as by value, which decides whether
 * an array element counts as already present.
 */
#include "core/domain/sync/settings_render.hpp"

#include <gtest/gtest.h>

#include "core/domain/harness/harness_registry.hpp"
#include "tests/unit/config_test_support.hpp"

namespace tallyforge::domain {
namespace {

using nlohmann::json;
using test_support::toml_config;

// The lookup result is dereferenced without a check, so the id must be one the registry knows.
const HarnessSpec& harness(std::string_view id) { return *find_harness(id); }

TEST(MergeJson, UnitesArraysMergesObjectsAndReplacesTheRest) {
  struct Case {
    const char* name;
    json base;
    json over;
    json expected;
  };
  // An element of over is appended only if the result does not hold it yet: [1,2] with [2,3,3]
  // adds one 3 and no second 2. Repeats that base already had are left alone. Where the two sides
  // are of different kinds, the value from over wins whole.
  const Case cases[] = {
      {"arrays united", json::parse("[1,2]"), json::parse("[2,3,3]"), json::parse("[1,2,3]")},
      {"repeats in base stay", json::parse("[1,1]"), json::parse("[1]"), json::parse("[1,1]")},
      {"objects merged", json::parse(R"j({"a":1,"b":{"x":1}})j"),
       json::parse(R"j({"b":{"y":2},"c":3})j"),
       json::parse(R"j({"a":1,"b":{"x":1,"y":2},"c":3})j")},
      {"scalar replaces array", json::parse(R"j({"a":[1]})j"), json::parse(R"j({"a":"s"})j"),
       json::parse(R"j({"a":"s"})j")},
      {"array replaces object", json::parse(R"j({"a":1})j"), json::parse("[1]"),
       json::parse("[1]")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // nlohmann's own == treats 1 and 1.0 as equal, so it would let a changed number type pass
    // unnoticed.
    EXPECT_TRUE(json_deep_equal(merge_json(c.base, c.over), c.expected));
  }
  // An integer and a floating-point number are different elements.
  const json both = merge_json(json::parse("[1]"), json::parse("[1.0]"));
  ASSERT_EQ(both.size(), 2u);
  EXPECT_TRUE(both[1].is_number_float());
}

TEST(JsonDeepEqual, IntegersNeverEqualFloats) {
  EXPECT_FALSE(json_deep_equal(json(1), json(1.0)));
  EXPECT_TRUE(json_deep_equal(json(1), json(1u)));
  // Cast to 64-bit unsigned, -1 becomes exactly this number. A comparison that converts one side
  // first would wrongly report them as equal.
  EXPECT_FALSE(json_deep_equal(json(-1), json(std::uint64_t{18446744073709551615u})));
  EXPECT_FALSE(json_deep_equal(json::parse(R"j({"a":[1]})j"), json::parse(R"j({"a":[1.0]})j")));
  EXPECT_TRUE(
      json_deep_equal(json::parse(R"j({"a":[1,"x"]})j"), json::parse(R"j({"a":[1,"x"]})j")));
}

TEST(SetKeyPath, ReplacesNonObjectsOnTheWay) {
  // permissions starts out as a string, which cannot hold a key. It has to give way to an object
  // before allow can be set beneath it, and its sibling other must survive.
  json object = json::parse(R"j({"permissions":"open","other":1})j");
  const std::string_view path[] = {"permissions", "allow"};
  set_key_path(object, path, json::array({"Read"}));
  EXPECT_EQ(object, json::parse(R"j({"permissions":{"allow":["Read"]},"other":1})j"));
}

// Renders one configuration and checks the unmapped names on the way, so callers look only at the
// settings. An empty return covers both a failed rendering and nothing to write; the failed case
// has already been recorded by the expectation inside.
std::optional<json> rendered_settings(std::string_view toml, std::string_view id,
                                      std::string_view selector,
                                      std::vector<std::string> unmapped = {}) {
  const FileConfig config = toml_config(toml);
  auto rendered = render_harness_settings(config, harness(id), selector);
  EXPECT_TRUE(rendered.has_value());
  if (!rendered) return std::nullopt;
  EXPECT_EQ(rendered->unmapped, unmapped);
  return rendered->settings;
}

TEST(RenderHarnessSettings, PlacesListsTablesSeedAndHooks) {
  struct Case {
    const char* name;
    const char* toml;
    const char* id;
    // May name a variant after a colon. In the claude-code:w row the variant's empty list counts
    // as set, so it hides the harness list and nothing is left to write.
    const char* selector;
    // Empty means that no settings are produced at all, which is not the same as an empty object.
    std::optional<const char*> expected;
    // Names the lists that have no place in this harness's settings. The codex row expects none
    // although it renders no settings, because its lists are written as prefix rules instead.
    std::vector<std::string> unmapped;
  };
  // The same two lists land at different paths: claude-code, qwen and cursor use permissions.allow
  // and permissions.deny, while crush uses permissions.allowed_tools and options.disabled_tools.
  // Cursor also gets an empty array for the list that is not configured, but only once the other
  // one is; with neither, it renders nothing.
  const Case cases[] = {
      {"configured list replaces the table's",
       "[harness.claude-code]\nallowed_tools = [\"B\"]\n"
       "[harness.claude-code.settings]\npermissions = { allow = [\"A\"] }\nmodel = \"x\"\n",
       "claude-code",
       "claude-code",
       R"j({"model":"x","permissions":{"allow":["B"]}})j",
       {}},
      {"opencode takes the table but no list",
       "allowed_tools = [\"Read\"]\n"
       "[harness.opencode.settings]\ntheme = \"dark\"\n",
       "opencode",
       "opencode",
       R"j({"theme":"dark"})j",
       {"allowed_tools"}},
      {"top-level deny list applies everywhere",
       "denied_tools = [\"Bash(rm:*)\"]\n",
       "qwen",
       "qwen",
       R"j({"permissions":{"deny":["Bash(rm:*)"]}})j",
       {}},
      {"crush key paths",
       "allowed_tools = [\"view\"]\ndenied_tools = [\"bash\"]\n",
       "crush",
       "crush",
       R"j({"options":{"disabled_tools":["bash"]},"permissions":{"allowed_tools":["view"]}})j",
       {}},
      {"cursor seed fills the other list",
       "allowed_tools = [\"Read(*)\"]\n",
       "cursor",
       "cursor",
       R"j({"permissions":{"allow":["Read(*)"],"deny":[]}})j",
       {}},
      {"cursor with nothing renders nothing", "", "cursor", "cursor", std::nullopt, {}},
      {"an empty variant list hides the harness list",
       "[harness.claude-code]\nallowed_tools = [\"A\"]\n[harness.claude-code.variant.w]\n"
       "allowed_tools = []\n",
       "claude-code",
       "claude-code:w",
       std::nullopt,
       {}},
      {"goose has no target",
       "allowed_tools = [\"A\"]\ndenied_tools = [\"B\"]\n",
       "goose",
       "goose",
       std::nullopt,
       {"allowed_tools", "denied_tools"}},
      {"codex lists go to the rules file",
       "allowed_tools = [\"A\"]\n",
       "codex",
       "codex",
       std::nullopt,
       {}},
      {"hooks table replaces the settings' hooks",
       "[harness.claude-code.settings]\nhooks = \"old\"\n"
       "[harness.claude-code.hooks]\nStop = [{ hooks = [{ type = \"command\", command = \"x\" }] "
       "}]\n",
       "claude-code",
       "claude-code",
       R"j({"hooks":{"Stop":[{"hooks":[{"command":"x","type":"command"}]}]}})j",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<json> settings = rendered_settings(c.toml, c.id, c.selector, c.unmapped);
    if (c.expected) {
      ASSERT_TRUE(settings.has_value());
      EXPECT_EQ(*settings, json::parse(*c.expected));
    } else {
      EXPECT_FALSE(settings.has_value());
    }
  }
}

TEST(RenderHarnessSettings, RefusesValuesWithoutAJsonForm) {
  // TOML has a nan float and JSON has no number for it, so the whole rendering fails instead of
  // dropping the key. The error counts lines in the configuration text, where x stands on the
  // second.
  const FileConfig config = toml_config("[harness.claude-code.settings]\nx = nan\n");
  auto rendered = render_harness_settings(config, harness("claude-code"), "claude-code");
  ASSERT_FALSE(rendered.has_value());
  EXPECT_EQ(rendered.error(),
            "settings table is not representable as JSON: the float `nan` at line 2 has no JSON "
            "form");
}

TEST(ApplyExactLists, MakesTheListsEqualToTheConfiguredOnes) {
  const SyncSpec& claude = *harness("claude-code").sync;
  // Existing A, B against configured B, C: A is removed, C is added and B stays. The key keep is
  // not a tool list, so it passes through.
  const ExactListOutcome outcome =
      apply_exact_lists(json::parse(R"j({"permissions":{"allow":["A","B"]},"keep":1})j"),
                        json::parse(R"j({"permissions":{"allow":["B","C"]}})j"), claude);
  EXPECT_EQ(outcome.added, (std::vector<RuleChange>{{RuleList::allowed_tools, "C"}}));
  EXPECT_EQ(outcome.removed, (std::vector<RuleChange>{{RuleList::allowed_tools, "A"}}));
  EXPECT_EQ(outcome.merged, json::parse(R"j({"permissions":{"allow":["B","C"]},"keep":1})j"));

  // Without rendered settings the list is emptied, not left as it was, and its key remains with an
  // empty array. An entry that is not a string is reported by its JSON text.
  const ExactListOutcome emptied = apply_exact_lists(
      json::parse(R"j({"permissions":{"allow":["A",{"n":1}]}})j"), std::nullopt, claude);
  EXPECT_EQ(emptied.removed, (std::vector<RuleChange>{{RuleList::allowed_tools, "A"},
                                                      {RuleList::allowed_tools, R"j({"n":1})j"}}));
  EXPECT_EQ(emptied.merged, json::parse(R"j({"permissions":{"allow":[]}})j"));

  // With no list in the file and none configured, no empty permissions object may be added.
  const ExactListOutcome untouched =
      apply_exact_lists(json::parse(R"j({"other":true})j"), std::nullopt, claude);
  EXPECT_TRUE(untouched.added.empty() && untouched.removed.empty());
  EXPECT_EQ(untouched.merged, json::parse(R"j({"other":true})j"));
}

}  // namespace
}  // namespace tallyforge::domain
