/*
 * Checks the listing of harnesses and their configured variants, both as a data structure and as
 * rendered JSON and text. Each listing is built from a parsed configuration, then either compared
 * with stored golden documents, searched for fragments, or read field by field. Together the tests
 * fix which configured settings show up in a listing and which stay out of it.
 */
#include "core/domain/harness/harness_listing.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/unit/config_test_support.hpp"

namespace tallyforge::domain {
namespace {

std::string fixture(const char* name) {
  // Binary mode keeps line endings as stored, since the golden comparison is byte for byte.
  std::ifstream in(std::string(TALLYFORGE_SOURCE_DIR) + "/tests/fixtures/list/" + name,
                   std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string rendered(const HarnessListing& listing, EmitFormat format) {
  auto text = render_report(harness_listing_forms(listing), format);
  EXPECT_TRUE(text);
  // A failed render is recorded as a test failure and yields an empty string, so the caller can
  // carry on without reading a missing value.
  return text ? *text : std::string();
}

// The result refers into `listing`, so the listing must outlive every use of it.
const HarnessInfo& row(const HarnessListing& listing, std::string_view id) {
  for (const HarnessInfo& info : listing.harnesses) {
    if (info.id == id) return info;
  }
  // Throwing ends the calling test, as there is no row to return a reference to.
  throw std::logic_error("no such row");
}

// The whole document for an empty configuration, every key of every row in
// registry order; a change to a registry record or an argument builder shows
// up here.
TEST(HarnessListing, WithoutConfigurationMatchesTheGoldenDocument) {
  const HarnessListing listing = build_harness_listing({});
  EXPECT_EQ(rendered(listing, EmitFormat::pretty_json), fixture("no_config.json"));
  EXPECT_EQ(rendered(listing, EmitFormat::text), fixture("no_config.txt"));
}

TEST(HarnessListing, CompactFormIsOneLine) {
  const std::string compact = rendered(build_harness_listing({}), EmitFormat::compact_json);
  // The first newline must be the last character. For an empty string both sides wrap to the same
  // maximum value and this passes, so the prefix check below is what rejects an empty document.
  EXPECT_EQ(compact.find('\n'), compact.size() - 1);
  EXPECT_EQ(compact.rfind(R"({"schema_version":"0.12","harnesses":[{"id":"claude-code",)", 0), 0u);
}

TEST(HarnessListing, CodexExampleFollowsTheConfiguredSwitchesOnly) {
  const FileConfig config = test_support::toml_config(
      "model = \"top\"\n"
      "[harness.codex]\nplugins = true\nanalytics = true\nmodel = \"m\"\nbin = \"/x/codex\"\n"
      "args = [\"--extra\"]\n");
  // The command is copied while the temporary listing is still alive; binding a reference here
  // would leave it dangling after the statement.
  const std::vector<std::string> plain = row(build_harness_listing({}), "codex").example_command;
  const std::vector<std::string> configured =
      row(build_harness_listing(config), "codex").example_command;
  // The plugin and analytics switches change the example, but the configured bin, model and extra
  // args must not. The command therefore still starts with `codex`, not `/x/codex`.
  EXPECT_NE(configured, plain);
  EXPECT_EQ(configured.front(), "codex");
  for (const std::string& arg : configured) {
    EXPECT_NE(arg, "m");
    EXPECT_NE(arg, "--extra");
  }
  EXPECT_EQ(std::count(configured.begin(), configured.end(), "<PROMPT>"), 1);
}

TEST(HarnessListing, VariantsShowEffectiveLookupsAndOnlyTheirOwnEnvironment) {
  const FileConfig config = test_support::toml_config(
      "[harness.codex]\nmodel = \"gpt-h\"\nbin = \"/h/codex\"\nargs = [\"-a\"]\n"
      "env = { HARNESS_ONLY = \"1\" }\n"
      "[harness.codex.variant.zeta]\n"
      "model = \"gpt-z\"\n"
      "env = { SECRET_TOKEN = \"hunter2\", A_FIRST = \"x\" }\n"
      "env_from = { Z = \"PARENT_Z\", B = \"PARENT_B\" }\n"
      "unset_env = [\"Y\", \"X\"]\n"
      "env_file = \"/etc/z.env\"\n"
      "[harness.codex.variant.alpha]\n"
      "args = []\n");
  const HarnessListing listing = build_harness_listing(config);
  const HarnessInfo& codex = row(listing, "codex");
  // Variants come out sorted by name: alpha is first although zeta is declared first.
  ASSERT_EQ(codex.variants.size(), 2u);
  const VariantInfo& alpha = codex.variants[0];
  EXPECT_EQ(alpha.name, "alpha");
  EXPECT_EQ(alpha.harness_id, "codex:alpha");
  EXPECT_EQ(alpha.model, "gpt-h");
  EXPECT_EQ(alpha.bin, "/h/codex");
  // An explicit empty list replaces the harness's `-a`, whereas zeta, which sets no args, inherits
  // it.
  EXPECT_TRUE(alpha.args.empty());
  // Environment settings are not inherited in the listing, unlike model, bin and args.
  EXPECT_TRUE(alpha.env_keys.empty());
  EXPECT_EQ(alpha.env_file, std::nullopt);

  std::string json;
  support::JsonWriter writer(json);
  write_harness_listing(writer, listing);
  // Environment keys and `env_from` are sorted by name, but `unset_env` keeps the order in which
  // it was written.
  EXPECT_NE(json.find(R"({"name":"zeta","harness_id":"codex:zeta","model":"gpt-z",)"
                      R"("bin":"/h/codex","args":["-a"],"env_keys":["A_FIRST","SECRET_TOKEN"],)"
                      R"("env_file":"/etc/z.env","env_from":{"B":"PARENT_B","Z":"PARENT_Z"},)"
                      R"("unset_env":["Y","X"]})"),
            std::string::npos)
      << json;
  // Only the names of environment variables may appear, since their values can be secrets.
  EXPECT_EQ(json.find("hunter2"), std::string::npos);
  EXPECT_EQ(json.find("HARNESS_ONLY"), std::string::npos);
}

TEST(HarnessListing, VariantLinesOfTheTextView) {
  const FileConfig config = test_support::toml_config(
      "[harness.goose.variant.plain]\n"
      "[harness.goose.variant.full]\nmodel = \"m\\u001b1\"\nbin = \"/b\\tin\"\n");
  // Control characters in the model and bin become spaces, giving `m 1` and `/b in`. A variant
  // that sets neither has no such segments. The surrounding text pins the variant lines between
  // the end of goose's own line and the start of qwen's.
  const std::string text = render_harness_list(build_harness_listing(config));
  EXPECT_NE(text.find(" · mock_rewrite none\n"
                      "  variant full → goose:full · model m 1 · bin /b in\n"
                      "  variant plain → goose:plain\n"
                      "qwen ("),
            std::string::npos)
      << text;
}

TEST(RenderModeNames, MarksModesThatHang) {
  const std::vector<HarnessModeEntry> modes = {{PermissionMode::read_only, false},
                                               {PermissionMode::default_, true},
                                               {PermissionMode::bypass, false}};
  EXPECT_EQ(render_mode_names(modes),
            (std::vector<std::string>{"read-only", "default(hangs)", "bypass"}));
}

}  // namespace
}  // namespace tallyforge::domain
