/*
 * Checks how one hook definition becomes the JSON fragment that each harness expects in its
 * settings. The path runs from hooks_for_harness, which picks entries and fills in the harness
 * name, through hook_entry_json, which applies the harness's shape, to nest_at_key_path, which
 * wraps the result in outer keys. Expected strings list object keys alphabetically, the order in
 * which nlohmann::json keeps them by default.
 */
#include "core/domain/hooks/hook_entries.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/support/json/json_write.hpp"

namespace tallyforge::domain {
namespace {

// The lookup result is dereferenced directly, so the harness name must be a registered one.
std::string fragment_text(std::string_view harness, const HookInstall& entry) {
  const HookLayout& layout = find_harness(harness)->hook_layout;
  return support::to_json_text(
      nest_at_key_path(layout.key_path, hook_entry_json(entry, layout.shape)));
}

// One entry with every field but the plugin name shows what each shape drops. Codex and qwen omit
// the timeout, copilot omits matcher and timeout but writes the command twice, for bash and
// powershell, and cursor keeps only the command, repeated under four events.
TEST(HookEntries, EveryHarnessShapeAsItsFileHoldsIt) {
  const HookInstall entry{.command = "C", .matcher = "M", .timeout = 7, .plugin_name = {}};
  const struct {
    std::string_view harness;
    std::string_view expected;
  } rows[] = {
      {"claude-code",
       R"({"hooks":{"PreToolUse":[{"hooks":[{"command":"C","timeout":7,"type":"command"}],"matcher":"M"}]}})"},
      {"goose",
       R"({"hooks":{"PreToolUse":[{"hooks":[{"command":"C","timeout":7,"type":"command"}],"matcher":"M"}]}})"},
      {"codex",
       R"({"hooks":{"PreToolUse":[{"hooks":[{"command":"C","type":"command"}],"matcher":"M"}]}})"},
      {"qwen",
       R"({"hooks":{"PreToolUse":[{"hooks":[{"command":"C","type":"command"}],"matcher":"M"}]}})"},
      {"crush", R"({"hooks":{"PreToolUse":[{"command":"C","matcher":"M","timeout":7}]}})"},
      {"copilot", R"({"hooks":{"preToolUse":[{"bash":"C","powershell":"C","type":"command"}]}})"},
      {"cursor",
       R"({"hooks":{"beforeMCPExecution":[{"command":"C"}],"beforeReadFile":[{"command":"C"}],)"
       R"("beforeShellExecution":[{"command":"C"}],"preToolUse":[{"command":"C"}]}})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.harness);
    EXPECT_EQ(fragment_text(row.harness, entry), row.expected);
  }
}

// An absent matcher or timeout must leave its key out altogether, not write null, in the nested
// shape as well as in the flat one crush uses.
TEST(HookEntries, NestedLeavesOutWhatIsAbsent) {
  EXPECT_EQ(
      fragment_text("claude-code",
                    {.command = "C", .matcher = "M", .timeout = {}, .plugin_name = {}}),
      R"({"hooks":{"PreToolUse":[{"hooks":[{"command":"C","type":"command"}],"matcher":"M"}]}})");
  EXPECT_EQ(fragment_text("claude-code",
                          {.command = "C", .matcher = {}, .timeout = {}, .plugin_name = {}}),
            R"({"hooks":{"PreToolUse":[{"hooks":[{"command":"C","type":"command"}]}]}})");
  EXPECT_EQ(
      fragment_text("crush", {.command = "C", .matcher = {}, .timeout = {}, .plugin_name = {}}),
      R"({"hooks":{"PreToolUse":[{"command":"C"}]}})");
}

TEST(HookEntries, SelectsByHarnessListAndFillsThePlaceholder) {
  // The three entries cover the meanings of the list: no list selects every harness, an empty list
  // selects none, and a filled list selects just those named.
  const std::vector<HookEntry> entries = {
      {.command = "all {harness} {harness}",
       .matcher = "Bash",
       .timeout = 5,
       .plugin_name = "p",
       .harnesses = std::nullopt},
      {.command = "none", .matcher = {}, .timeout = {}, .plugin_name = {}, .harnesses = TextList{}},
      {.command = "codex only",
       .matcher = {},
       .timeout = {},
       .plugin_name = {},
       .harnesses = TextList{"codex"}},
  };
  const std::vector<HookInstall> codex = hooks_for_harness(entries, "codex");
  // Stops the test on a wrong size, since the indexing below would otherwise read past the end.
  ASSERT_EQ(codex.size(), 2U);
  EXPECT_EQ(codex[0].command, "all codex codex");
  EXPECT_EQ(codex[0].matcher, "Bash");
  EXPECT_EQ(codex[0].timeout, 5U);
  EXPECT_EQ(codex[0].plugin_name, "p");
  EXPECT_EQ(codex[1].command, "codex only");

  // The same entries are asked again for another harness: the placeholder takes the new name, and
  // the codex entry drops out.
  const std::vector<HookInstall> claude = hooks_for_harness(entries, "claude-code");
  ASSERT_EQ(claude.size(), 1U);
  EXPECT_EQ(claude[0].command, "all claude-code claude-code");
}

TEST(HookEntries, EventArraysAreSeparateCopies) {
  const HookLayout& layout = find_harness("cursor")->hook_layout;
  nlohmann::json events = hook_entry_json(
      {.command = "C", .matcher = {}, .timeout = {}, .plugin_name = {}}, layout.shape);
  // Cursor's events start with equal arrays, so adding to one would show up in another if they
  // shared storage. Without nesting, the event names are the top-level keys here.
  events["preToolUse"].push_back("other");
  EXPECT_EQ(events["beforeReadFile"].size(), 1U);
}

TEST(HookEntries, NestAtKeyPath) {
  constexpr std::string_view path[] = {"a", "b"};
  // An empty path returns the value unwrapped; otherwise the first key ends up outermost.
  EXPECT_EQ(nest_at_key_path({}, nlohmann::json(1)), nlohmann::json(1));
  EXPECT_EQ(support::to_json_text(nest_at_key_path(path, nlohmann::json(1))), R"({"a":{"b":1}})");
}

TEST(HookEntries, HookNameDefaultsToTallyforge) {
  EXPECT_EQ(hook_name({}), "tallyforge");
  EXPECT_EQ(hook_name({.command = "", .matcher = {}, .timeout = {}, .plugin_name = "x"}), "x");
}

}  // namespace
}  // namespace tallyforge::domain
