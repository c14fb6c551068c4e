// Checks of configuration values that go beyond their TOML types.
//
// - Names: a variant name is 1 to 64 ASCII characters, a letter or digit
//   first, then letters, digits, "-" or "_"; one rule and one message serve
//   every place a variant name is written. An environment variable name is
//   [A-Za-z_][A-Za-z0-9_]*.
// - validate_config checks one layer (a decoded file or the environment
//   layer) against the harness registry: harness ids, `[[hooks]]` entries,
//   codex-only keys, what `sync` can deliver, table shapes, variable names.
//   The first failing check ends it with its message; callers add the frame
//   ("invalid config file `{path}`: ...").
// - config_file_trust_problem says why a project file or an `extends` target
//   must not be read: such a file decides which programs tallyforge runs, so
//   it must belong to the user or root and be writable by its owner alone.
//
// Pure functions over values; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain/config/config.hpp"

namespace tallyforge::domain {

// True when `name` follows the variant-name rule.
bool is_variant_name(std::string_view name);

// The name itself, or the message "invalid harness variant name `{name}`;
// expected [A-Za-z0-9][A-Za-z0-9_-]{0,63}".
std::expected<std::string, std::string> check_variant_name(std::string_view name);

// True when `name` is [A-Za-z_][A-Za-z0-9_]* (ASCII only).
bool check_env_name(std::string_view name);

// Refuses the first codex-only key (plugins, apps, shared_model_catalog,
// model_catalog_refresh_seconds, analytics, app_server) set on the table of a
// harness other than codex, the harness table before its variants:
// "`{key}` in `[harness.{id}]` is not supported for harness `{id}`: only
// `codex` has a launch setting for it to become".
std::expected<void, std::string> reject_codex_only_keys(std::string_view id,
                                                        const HarnessConfig& table);

// All checks of one layer, in their fixed order.
std::expected<void, std::string> validate_config(const FileConfig& config);

// Why a project configuration file (or an `extends` target) with this owner
// and these permission bits must not be read by `current_user`; none when it
// may be. Root's files and the user's own files are trusted when neither group
// nor others may write them.
std::optional<std::string> config_file_trust_problem(std::uint32_t owner, std::uint32_t mode,
                                                     std::uint32_t current_user);

}  // namespace tallyforge::domain
