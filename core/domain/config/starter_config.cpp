/*
 * Holds the starter TOML as one compile-time string and hands out a view of it.
 */
#include "core/domain/config/starter_config.hpp"

namespace tallyforge::domain {

namespace {

// Everything between the raw string's delimiters is output, so a C++ comment placed there would
// land in the user's file. The text starts with `#` directly after the opening parenthesis and
// ends with a newline. In TOML a key belongs to the table header above it, so `run_mode` and
// `harnesses` must stay ahead of `[harness.codex]` to remain top-level keys. The variant examples
// are commented out and have no effect until a user enables them.
constexpr std::string_view k_starter_config_text =
    R"toml(# Starter tallyforge config. Keep it at your project root as `tallyforge.toml`;
# it sets the default harness/model selection for `tallyforge run` in this repo.

# extends: inherit a shared parent config and state only what differs here. A
# relative path resolves against this file's directory.
# extends = "../shared/tallyforge.toml"

# run_mode: how the selected harnesses are run.
#   "fallback" (default) tries them in priority order and stops at the first
#   that can actually run, falling through only harnesses that cannot run at all
#   (not installed, unspawnable, or an auth/quota rejection) — so one committed
#   file works wherever a given harness happens to be authenticated.
#   "parallel" (opt-in) runs them all at once and reports each.
run_mode = "fallback"

# harnesses: the selection, in priority order (the first is preferred under
# fallback). See `tallyforge list` for every supported id.
harnesses = ["codex", "claude-code"]

# [harness.<id>]: per-harness overrides. Model names differ per provider, so
# each harness names its own.
[harness.codex]
model = "gpt-5.5"

[harness.claude-code]
model = "claude-opus-4-8"

# Variants are opt-in named presets selected as <id>:<name>. Keep credential
# values outside this file; env_from maps a uniquely named parent variable into
# the canonical variable for only this child, while unset_env masks ambient auth.
# [harness.claude-code.variant.work]
# env_from = { ANTHROPIC_API_KEY = "ANTHROPIC_API_KEY_WORK" }
# [harness.claude-code.variant.subscription]
# unset_env = ["ANTHROPIC_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN"]
# env = { CLAUDE_CONFIG_DIR = "/absolute/path/to/an/isolated/login" }

# Inspect the effective, fully layered config (and where each value came from)
# with `tallyforge config`.
)toml";

}  // namespace

// The view points at static storage, so it stays valid for the whole run.
std::string_view starter_config_text() { return k_starter_config_text; }

}  // namespace tallyforge::domain
