/*
 * Builds the JSON answers to a tool call, with the key names chosen by the harness's dialect: one
 * function refuses the call, another allows it with substituted input. A stub has no verdict shape
 * here; stub_command makes a shell command object of the kind a rewrite verdict can carry as its
 * input. No state is kept between calls.
 */
#include "core/domain/mock/verdicts.hpp"

#include <nlohmann/json.hpp>

#include "core/support/json/json_write.hpp"

namespace tallyforge::domain::mock {

std::string render_deny_verdict(const HookDecisionDialect& dialect, std::string_view reason) {
  // Starting from an object rather than null matters for the `none` dialect, which adds nothing
  // and so yields "{}".
  nlohmann::json verdict = nlohmann::json::object();
  std::string text(reason);
  switch (dialect.kind) {
    case HookDecisionKind::hook_specific_output:
      verdict["hookSpecificOutput"] = {{"hookEventName", "PreToolUse"},
                                       {"permissionDecision", "deny"},
                                       {"permissionDecisionReason", text}};
      break;
    case HookDecisionKind::copilot:
      verdict = {{"permissionDecision", "deny"}, {"permissionDecisionReason", text}};
      break;
    case HookDecisionKind::cursor:
      verdict = {{"agentMessage", text}, {"agent_message", text}, {"permission", "deny"}};
      break;
    case HookDecisionKind::word:
      verdict = {{"decision", std::string(dialect.word)}, {"reason", text}};
      break;
    case HookDecisionKind::none:
      break;
  }
  return support::to_json_text(verdict);
}

std::string render_rewrite_verdict(MockRewrite dialect, const nlohmann::json& input,
                                   std::string_view reason) {
  nlohmann::json verdict;
  std::string text(reason);
  switch (dialect) {
    case MockRewrite::claude_nested:
      verdict["hookSpecificOutput"] = {{"hookEventName", "PreToolUse"},
                                       {"permissionDecision", "allow"},
                                       {"permissionDecisionReason", text},
                                       {"updatedInput", input}};
      break;
    case MockRewrite::crush_flat:
      verdict = {{"decision", "allow"}, {"reason", text}, {"updated_input", input}, {"version", 1}};
      break;
    case MockRewrite::opencode_shim:
      verdict = {{"decision", "allow"}, {"reason", text}, {"updated_input", input}};
      break;
    case MockRewrite::cursor_permission:
      verdict = {{"permission", "allow"}, {"updated_input", input}};
      break;
  }
  return support::to_json_text(verdict);
}

nlohmann::json stub_command(std::string_view output, std::int32_t exit_code) {
  // The output is an argument of %s, not part of the format, so percent signs and backslashes in
  // it print literally. Output "it's" with code 3 gives printf '%s\n' 'it'\''s'; exit 3.
  std::string command = "printf '%s\\n' '" + shell_single_quote(output) + "'";
  if (exit_code != 0) command += "; exit " + std::to_string(exit_code);
  return nlohmann::json{{"command", command}};
}

std::string shell_single_quote(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\'') {
      // Closes the quoted string, adds an escaped quote and opens a new string, so the result only
      // works between single quotes supplied by the caller.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace tallyforge::domain::mock
