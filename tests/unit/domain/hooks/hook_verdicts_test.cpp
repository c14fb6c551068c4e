/*
 * Pins the exact text that the hook verdict renderers produce, comparing strings byte for byte, so
 * key order and escaping are part of what is fixed. The table test looks a harness up with
 * find_harness and passes its decision dialect, and its rewrite form where it has one, to the
 * renderers. The later tests call the renderers with hand-built dialects to cover escaping, empty
 * reasons and nested keys, and then check how a stub shell command is built and quoted.
 */
#include "core/domain/hooks/hook_verdicts.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tallyforge::domain {
namespace {

TEST(HookVerdicts, DenyRewriteAndStubPerHarness) {
  const nlohmann::json input = {{"command", "ls"}, {"b", 1}};
  // The stub holds nothing but a command member, so the stub column shows no "b": a stub replaces
  // the whole input instead of being merged into it.
  const nlohmann::json stub = stub_command("ok", 0);
  const struct {
    std::string_view harness;
    std::string_view deny;
    std::string_view rewrite;  // empty: the harness cannot rewrite
    std::string_view stub;
  } rows[] = {
      {"claude-code",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"no"}})",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","permissionDecisionReason":"no","updatedInput":{"b":1,"command":"ls"}}})",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","permissionDecisionReason":"no","updatedInput":{"command":"printf '%s\\n' 'ok'"}}})"},
      {"codex",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"no"}})",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","permissionDecisionReason":"no","updatedInput":{"b":1,"command":"ls"}}})",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","permissionDecisionReason":"no","updatedInput":{"command":"printf '%s\\n' 'ok'"}}})"},
      {"opencode", R"({"decision":"deny","reason":"no"})",
       R"({"decision":"allow","reason":"no","updated_input":{"b":1,"command":"ls"}})",
       R"({"decision":"allow","reason":"no","updated_input":{"command":"printf '%s\\n' 'ok'"}})"},
      {"goose", R"({"decision":"block","reason":"no"})", "", ""},
      {"qwen",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"no"}})",
       "", ""},
      {"crush", R"({"decision":"deny","reason":"no"})",
       R"({"decision":"allow","reason":"no","updated_input":{"b":1,"command":"ls"},"version":1})",
       R"({"decision":"allow","reason":"no","updated_input":{"command":"printf '%s\\n' 'ok'"},"version":1})"},
      {"copilot", R"({"permissionDecision":"deny","permissionDecisionReason":"no"})", "", ""},
      {"cursor", R"({"agentMessage":"no","agent_message":"no","permission":"deny"})",
       R"({"permission":"allow","updated_input":{"b":1,"command":"ls"}})",
       R"({"permission":"allow","updated_input":{"command":"printf '%s\\n' 'ok'"}})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.harness);
    // The lookup result is dereferenced at once, so a row may only name a harness that
    // find_harness knows.
    const HarnessSpec& spec = *find_harness(row.harness);
    EXPECT_EQ(render_deny_verdict(spec.decision, "no"), row.deny);
    // An empty rewrite column must go with an unset mock_rewrite. A mismatch ends the whole test
    // here, before the dereferences below, so later rows don't run.
    ASSERT_EQ(spec.mock_rewrite.has_value(), !row.rewrite.empty());
    if (!spec.mock_rewrite) continue;
    EXPECT_EQ(render_rewrite_verdict(*spec.mock_rewrite, input, "no"), row.rewrite);
    // The command contains one backslash before the n; JSON escaping doubles it, which is why the
    // stub column reads '%s\\n' while the StubCommands table has '%s\n'.
    EXPECT_EQ(render_rewrite_verdict(*spec.mock_rewrite, stub, "no"), row.stub);
  }
}

TEST(HookVerdicts, GateDefaultReasonForClaudeCode) {
  EXPECT_EQ(
      render_deny_verdict(find_harness("claude-code")->decision, "blocked by tallyforge gate"),
      R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
      R"("permissionDecisionReason":"blocked by tallyforge gate"}})");
}

TEST(HookVerdicts, ReasonsAreJsonStrings) {
  const HookDecisionDialect word{HookDecisionKind::word, "deny"};
  EXPECT_EQ(render_deny_verdict(word, "a \"q\" \\ b\nc é"),
            R"({"decision":"deny","reason":"a \"q\" \\ b\nc é"})");
  // An empty reason keeps its member with an empty string; the key is not dropped.
  EXPECT_EQ(render_deny_verdict(word, ""), R"({"decision":"deny","reason":""})");
  EXPECT_EQ(render_rewrite_verdict(MockRewrite::opencode_shim, nlohmann::json::object(), ""),
            R"({"decision":"allow","reason":"","updated_input":{}})");
}

TEST(HookVerdicts, NestedInputKeysAreSorted) {
  // Sorting applies at every depth, also to objects inside an array: {"d":1,"c":2} becomes
  // {"c":2,"d":1}. The reason "r" is passed in but this form has no place for it.
  const nlohmann::json input = nlohmann::json::parse(R"({"z":{"y":1,"x":2},"a":[{"d":1,"c":2}]})");
  EXPECT_EQ(render_rewrite_verdict(MockRewrite::cursor_permission, input, "r"),
            R"({"permission":"allow","updated_input":{"a":[{"c":2,"d":1}],"z":{"x":2,"y":1}}})");
}

TEST(HookVerdicts, StubCommands) {
  // Exit code 0 adds no exit suffix, any other code here does, negative ones included. An
  // apostrophe closes the quoted string, adds an escaped quote and reopens it, so it's done
  // becomes 'it'\''s done'.
  const struct {
    std::string_view output;
    std::int32_t code;
    std::string_view command;
  } rows[] = {
      {"it's done", 3, R"(printf '%s\n' 'it'\''s done'; exit 3)"},
      {"ok", 0, R"(printf '%s\n' 'ok')"},
      {"", 0, R"(printf '%s\n' '')"},
      {"x", -1, R"(printf '%s\n' 'x'; exit -1)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    EXPECT_EQ(stub_command(row.output, row.code), nlohmann::json({{"command", row.command}}));
  }
}

TEST(HookVerdicts, ShellSingleQuote) {
  // Only the inside of the quoted string is returned; the caller adds the outer quotes. Each
  // apostrophe grows to four characters, so two of them give eight.
  EXPECT_EQ(shell_single_quote("plain text"), "plain text");
  EXPECT_EQ(shell_single_quote("''"), R"('\'''\'')");
}

}  // namespace
}  // namespace tallyforge::domain
