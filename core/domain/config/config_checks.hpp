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
//   it must belong to the user or root and be writable by its owner alone
//   (who else may write is the io layer's finding: a group write bit counts
//   as the owner's alone when the group is the owner's private group,
//   is_owners_private_group, the way systems with user-private groups and
//   umask 002 create every file; an access list's entries count). The
//   refusal names the fix.
//
// Pure functions over values; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/config/config.hpp"
#include "core/domain/other_writers.hpp"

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

// Who belongs to a group: the users whose primary group it is, and the
// names the group lists as its (supplementary) members.
struct GroupMembers {
  std::vector<std::uint32_t> primary_uids{};
  std::vector<std::string> listed_names{};
};

// True when the group has a member and every member is the owner: each user
// whose primary group it is has the owner's uid, and each listed name is the
// owner's name. A group with no member at all (the kind setgid programs use)
// is not the owner's. Names are compared exactly, so another account sharing
// the owner's uid under a second name still counts as someone else.
bool is_owners_private_group(const GroupMembers& group, std::uint32_t owner,
                             std::string_view owner_name);

// Why a project configuration file (or an `extends` target) at `path` with
// this owner and mode must not be read by `current_user`; none when it may
// be. Root's files and the user's own files are trusted when no one else may
// write them (`writers`, as core/io/write_access judges the mode, the
// owner's private group and the access list); the refusal of one others may
// write names the command that closes it.
std::optional<std::string> config_file_trust_problem(std::uint32_t owner, std::uint32_t mode,
                                                     std::uint32_t current_user,
                                                     const OtherWriters& writers,
                                                     std::string_view path);

}  // namespace tallyforge::domain
