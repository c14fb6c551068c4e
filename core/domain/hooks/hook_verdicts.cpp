/*
 * Builds the JSON text that answers a pre-tool hook call, either denying it or allowing it with
 * substituted input. Each renderer switches on the harness's dialect, fills a small object and
 * passes it to compact for output. stub_command supplies a substituted input that prints fixed
 * text, relying on shell_single_quote to keep that text one shell argument.
 */
#include "core/domain/hooks/hook_verdicts.hpp"

#include <nlohmann/json.hpp>

#include "core/support/assert.hpp"
#include "core/support/json/json_write.hpp"

namespace tallyforge::domain {

namespace {

// nlohmann::json keeps object keys sorted, so the compact text of a generic
// value is already in the verdict's key order.
std::string compact(const nlohmann::json& value) { return support::to_json_text(value); }

nlohmann::json specific_output(std::string_view decision, std::string_view reason) {
  // nlohmann reads a braced list of pairs that each start with a string as an object, not as an
  // array of arrays.
  return {{"hookEventName", k_pre_tool_use_event},
          {"permissionDecision", decision},
          {"permissionDecisionReason", reason}};
}

}  // namespace

std::string render_deny_verdict(const HookDecisionDialect& dialect, std::string_view reason) {
  switch (dialect.kind) {
    case HookDecisionKind::hook_specific_output:
      return compact({{"hookSpecificOutput", specific_output("deny", reason)}});
    case HookDecisionKind::copilot:
      return compact({{"permissionDecision", "deny"}, {"permissionDecisionReason", reason}});
    case HookDecisionKind::cursor:
      // The reason goes out under both spellings of the key.
      return compact({{"agentMessage", reason}, {"agent_message", reason}, {"permission", "deny"}});
    case HookDecisionKind::word:
      return compact({{"decision", dialect.word}, {"reason", reason}});
    // Leaves the switch and reaches the failure below, since this kind has no verdict to render.
    case HookDecisionKind::none:
      break;
  }
  TALLYFORGE_FAIL("deny verdicts are rendered only for harnesses with a pre-tool gate");
}

std::string render_rewrite_verdict(MockRewrite dialect, const nlohmann::json& input,
                                   std::string_view reason) {
  switch (dialect) {
    case MockRewrite::claude_nested: {
      nlohmann::json inner = specific_output("allow", reason);
      // Adding the key last does not affect the output order, because the object sorts its keys.
      inner["updatedInput"] = input;
      return compact({{"hookSpecificOutput", std::move(inner)}});
    }
    case MockRewrite::crush_flat:
      return compact(
          {{"decision", "allow"}, {"reason", reason}, {"updated_input", input}, {"version", 1}});
    case MockRewrite::opencode_shim:
      return compact({{"decision", "allow"}, {"reason", reason}, {"updated_input", input}});
    case MockRewrite::cursor_permission:
      return compact({{"permission", "allow"}, {"updated_input", input}});
  }
  TALLYFORGE_FAIL("every rewrite dialect has a verdict");
}

nlohmann::json stub_command(std::string_view output, std::int32_t exit_code) {
  // The output is an argument to printf, not its format, so "%" and backslashes in it print
  // literally, and the format adds a final newline. For the output it's and exit code 2 the
  // command is: printf '%s\n' 'it'\''s'; exit 2
  std::string command = "printf '%s\\n' '" + shell_single_quote(output) + "'";
  if (exit_code != 0) command += "; exit " + std::to_string(exit_code);
  return {{"command", std::move(command)}};
}

std::string shell_single_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\'') {
      // A single-quoted shell string cannot contain a quote, so this closes the string, adds an
      // escaped quote and opens it again.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace tallyforge::domain
