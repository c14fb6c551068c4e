// The texts around a mock hook: the line appended to the spy log for one
// event, the hook command a mocked run installs, the settings document of a
// harness that takes its hooks through a settings-file flag, Codex's
// per-launch project trust, the explicit distrust a mocked run respects and
// the trust `sync` looks for, and the check that a path can be pasted into
// such a command.
//
// Hook commands are pasted unquoted (some harnesses split them on spaces,
// most run them through a shell), so embed_hook_path admits only paths made
// of letters, digits, non-ASCII characters other than white space, and
// / . _ - + , = : @ %. Pure; safe on any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/domain/errors.hpp"
#include "core/domain/mock/mock_match.hpp"
#include "core/support/toml/toml.hpp"

namespace tallyforge::domain::mock {

// {"harness":..,"event":..,"action":..,"rule":..} without the newline. An
// event that is not one JSON value is recorded as a JSON string.
std::string spy_record_line(std::string_view harness, std::string_view event,
                            const std::optional<MockMatch>& match);

// "{exe} mock {harness}[ --rules {rules}][ --spy-file {spy}]", nothing quoted.
std::string mock_hook_command_line(std::string_view exe, std::string_view harness,
                                   const std::optional<std::string>& rules,
                                   const std::optional<std::string>& spy);

// {"hooks":{"PreToolUse":[{"hooks":[{"command":..,"type":"command"}]}]}}.
std::string mock_settings_json(std::string_view command);

// `text` as a TOML basic string, quotes included ("\"", "\\" and control
// characters escaped); none when it is not valid UTF-8.
std::optional<std::string> toml_basic_string(std::string_view text);

// Codex runs project hooks only in a project it trusts, and a mocked run
// must not persist trust into the user's configuration. This is the value
// of a one-launch "-c" override that marks `projects` (the working
// directory and its enclosing git root, under which Codex looks the trust
// up) trusted: projects={"<dir>"={trust_level="trusted"},...}, the names
// as TOML basic strings. Nothing when a name is not valid UTF-8 (TOML
// cannot hold it).
std::optional<std::string> codex_trust_override(std::span<const std::string> projects);

// The first of `projects` that Codex's config.toml (`config`) explicitly
// marks untrusted (`[projects."<dir>"] trust_level = "untrusted"`, the key
// compared byte for byte, as Codex looks it up); none when it marks none.
// A mocked run would override that mark, so it refuses such a project.
std::optional<std::string> codex_distrusted_project(const support::TomlTable& config,
                                                    std::span<const std::string> projects);

// Whether Codex's config.toml (`config`) trusts the project: the first of
// `projects` with a `trust_level` of its own decides, as Codex looks the
// working directory up before the git root that holds it, and only
// "trusted" is trust. No entry is no trust: Codex then loads none of the
// project's own configuration (its rules included).
bool codex_trusts_project(const support::TomlTable& config, std::span<const std::string> projects);

// Why a mocked run refuses the project, naming the setting: the file and
// the project's key.
std::string codex_distrust_reason(std::string_view config_path, std::string_view project);

// The path text itself; HookCommandWhitespace when it holds white space,
// else HookCommandUnsafe for the first ASCII character outside the safe set
// (a backslash included).
Result<std::string> embed_hook_path(std::string_view path);

}  // namespace tallyforge::domain::mock
