// The answers a pre-tool hook gives a harness, in the harness's own dialect:
// a deny verdict with a reason, a rewrite verdict with substituted tool
// input, and the substituted input of a stub action.
//
// Verdicts are compact JSON with every object's keys in ascending byte order
// and no final newline. This is the mock responder's private copy of the hook
// layer's verdict rendering, kept under the same names so the two can be
// folded together. Pure; safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/domain/harness/harness_registry.hpp"

namespace tallyforge::domain::mock {

std::string render_deny_verdict(const HookDecisionDialect& dialect, std::string_view reason);
std::string render_rewrite_verdict(MockRewrite dialect, const nlohmann::json& input,
                                   std::string_view reason);
// {"command": "printf '%s\n' '<output>'[; exit <code>]"}.
nlohmann::json stub_command(std::string_view output, std::int32_t exit_code);
// Every "'" becomes '\'' ; no enclosing quotes are added.
std::string shell_single_quote(std::string_view text);

}  // namespace tallyforge::domain::mock
