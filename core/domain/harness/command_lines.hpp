// The argument builders of the eight harnesses.
//
// Each builder is the `build_argv` of its HarnessSpec: it turns an
// ArgvRequest into the harness's argument list, executable first, without
// the user's extra arguments (the launch plan appends those), and says where
// it put the prompt. A builder never fails and reads nothing but its
// request; an absent optional value adds nothing, and every value is passed
// as one argument, never split or quoted.
//
// A mode the harness does not support never reaches its builder (the run
// engine refuses it first); given one anyway, a builder adds no arguments for
// it beyond what its table gives every other mode.
//
// Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/domain/harness/launch_plan.hpp"

namespace tallyforge::domain {

HarnessArgv build_claude_code_argv(const ArgvRequest& request);
HarnessArgv build_codex_argv(const ArgvRequest& request);
HarnessArgv build_opencode_argv(const ArgvRequest& request);
HarnessArgv build_goose_argv(const ArgvRequest& request);
HarnessArgv build_qwen_argv(const ArgvRequest& request);
HarnessArgv build_crush_argv(const ArgvRequest& request);
HarnessArgv build_copilot_argv(const ArgvRequest& request);
HarnessArgv build_cursor_argv(const ArgvRequest& request);

// Codex's configuration overrides, each as "-c" and the override: plugins,
// apps and analytics turned off unless switched on, then the model catalog
// path when one is given.
std::vector<std::string> codex_config_overrides(const ArgvRequest& request);

// `key` "=" and `value` as a TOML basic string: the value's invalid UTF-8
// replaced by U+FFFD, quotes, backslashes and control characters escaped.
std::string toml_quoted_override(std::string_view key, std::string_view value);

}  // namespace tallyforge::domain
