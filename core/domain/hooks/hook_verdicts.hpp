// Hook verdicts: what `tallyforge gate` and `tallyforge mock` print when a
// harness calls them as a pre-tool hook, in that harness's own dialect.
//
// Offers the deny verdict (block the call with a reason), the rewrite verdict
// (let the call run with substituted input) and the substituted input of a
// stub action (a shell command that prints a canned output and exits with a
// chosen status). Which dialect a harness speaks is its registry row's
// `decision` and `mock_rewrite`; the commands refuse a harness without the
// dialect a rule needs before they get here.
//
// Every verdict is one compact JSON object (no white space, no final
// newline) whose objects have their keys in ascending byte order, the
// substituted input's own keys included.
//
// Nothing here fails; every function is pure and safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/domain/harness/harness_registry.hpp"

namespace tallyforge::domain {

// The event name every verdict of the nested dialects carries.
inline constexpr std::string_view k_pre_tool_use_event = "PreToolUse";

// The deny verdict of `dialect` carrying `reason`. A dialect of kind none
// has no verdict: the callers refuse such a harness first (asserted).
std::string render_deny_verdict(const HookDecisionDialect& dialect, std::string_view reason);

// The verdict that lets the call run with `input` in place of its own.
// "cursor-permission" carries no reason.
std::string render_rewrite_verdict(MockRewrite dialect, const nlohmann::json& input,
                                   std::string_view reason);

// {"command": "printf '%s\n' '<output>'"}, with "; exit <code>" appended
// when `exit_code` is not 0.
nlohmann::json stub_command(std::string_view output, std::int32_t exit_code);

// `text` with every ' replaced by '\'' (the caller writes the enclosing
// quotes).
std::string shell_single_quote(std::string_view text);

}  // namespace tallyforge::domain
