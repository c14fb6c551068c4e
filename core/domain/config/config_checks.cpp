/*
 * Decides whether a configuration record may be used and whether the file it came from may be
 * believed, answering with the message to show the user. validate_config runs the checks in a
 * fixed order and returns the first failure; an empty expected means the check passed. The order
 * matters, because the harness table check dereferences a registry lookup that the earlier id
 * check has proved non-null. The file check stands apart: it works on owner, mode and writer facts
 * passed in by the caller and touches no file itself.
 */
#include "core/domain/config/config_checks.hpp"

#include "core/domain/harness/harness_registry.hpp"
#include "core/domain/harness/selection.hpp"
#include "core/support/text/quoted_value.hpp"
#include "core/support/text/shell_word.hpp"
#include "core/support/text/trim.hpp"

namespace tallyforge::domain {

namespace {

// Counts bytes, the first character included, so it must stay in step with the {0,63} in the
// message of check_variant_name.
constexpr std::size_t k_variant_name_max = 64;

using Check = std::expected<void, std::string>;

// Plain range comparisons do not depend on the locale and are defined for negative char values,
// unlike std::isalpha. Each byte of a non-ASCII letter fails them.
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }

std::unexpected<std::string> fail(std::string message) {
  return std::unexpected(std::move(message));
}

std::unexpected<std::string> unknown_id(std::string_view id) {
  return fail("unknown harness id `" + support::cut_quoted_value(id) +
              "`. valid ids: " + harness_ids());
}

// Without a colon, find gives npos and the whole selector comes back; `codex:fast` gives `codex`.
// The result is a view into the argument and must not outlive it.
std::string_view base_id(std::string_view selector) {
  return selector.substr(0, selector.find(':'));
}

Check check_env_file(const VariantConfig& variant) {
  if (!variant.env_file) return {};
  // A set but empty path is refused, while an absent one passes. A NUL would end the path early
  // once it is handed over as a C string.
  if (variant.env_file->empty() || variant.env_file->find('\0') != std::string::npos) {
    return fail("variant `env_file` must be a non-empty path without NUL");
  }
  return {};
}

// Selectors are cut to their base id before the lookup, while the keys of the harness map are
// looked up whole. check_harness_table relies on the second loop.
Check check_selection_ids(const FileConfig& config) {
  for (const auto* list : {&config.harnesses, &config.exclude}) {
    if (!*list) continue;
    for (const std::string& entry : **list) {
      if (find_harness(base_id(entry)) == nullptr) return unknown_id(base_id(entry));
    }
  }
  for (const auto& [id, table] : config.harness) {
    if (find_harness(id) == nullptr) return unknown_id(id);
  }
  return {};
}

Check check_hook_entry(const HookEntry& hook) {
  // A command of white space alone counts as empty.
  if (support::trim_white_space(hook.command).empty()) {
    return fail("a `[[hooks]]` entry needs a non-empty `command`");
  }
  // An absent list passes, and so does an empty one, since the loop below then has nothing to
  // refuse.
  if (!hook.harnesses) return {};
  for (const std::string& entry : *hook.harnesses) {
    // Comes before the registry lookup so that a variant selector gets this explanation and not
    // the unknown id message.
    if (entry.find(':') != std::string::npos) {
      return fail("`[[hooks]].harnesses` accepts base harness ids, not variant selector `" +
                  support::cut_quoted_value(entry) + "`; variants share one synced harness config");
    }
    const HarnessSpec* spec = find_harness(entry);
    if (spec == nullptr) return unknown_id(entry);
    if (spec->hook_layout.kind == HookLayoutKind::none) {
      return fail("`[[hooks]]` targets harness `" + entry +
                  "`, which tallyforge cannot install a hook into");
    }
  }
  return {};
}

// The first of allowed_tools, denied_tools, hooks and settings that the
// table sets and `sync` cannot write into the harness's configuration.
std::optional<std::string_view> undeliverable_key(const HarnessSpec& spec,
                                                  const HarnessSettings& table) {
  const std::optional<SyncSpec>& sync = spec.sync;
  // A harness whose sync file ends in `.rules` refuses `settings` even though it has a sync
  // record.
  const bool rules_file = sync && sync->sync_file.ends_with(".rules");
  // What counts is whether the optional is engaged, so an empty list is refused here just like a
  // filled one. With several such keys set, only the first in this order is reported.
  if (table.allowed_tools && !(sync && supports_allowed_tools(*sync))) return "allowed_tools";
  if (table.denied_tools && !(sync && supports_denied_tools(*sync))) return "denied_tools";
  if (table.hooks && !(sync && sync->hooks_path)) return "hooks";
  if (table.settings && (!sync || rules_file)) return "settings";
  return std::nullopt;
}

// The first of hooks and settings that is set to something else than a table.
std::optional<std::string_view> non_table_key(const HarnessSettings& table) {
  if (table.hooks && table.hooks->kind() != support::TomlKind::table) return "hooks";
  if (table.settings && table.settings->kind() != support::TomlKind::table) return "settings";
  return std::nullopt;
}

// Checks variant names first, then codex-only keys, then the harness table itself and last its
// variants. The id must already be known to the registry.
Check check_harness_table(const std::string& id, const HarnessConfig& table) {
  for (const auto& [name, variant] : table.variant) {
    // The success type here is a string and not void, so the result cannot be returned as it is
    // and its error is wrapped again.
    if (auto checked = check_variant_name(name); !checked) return fail(std::move(checked).error());
  }
  if (auto checked = reject_codex_only_keys(id, table); !checked) return checked;
  // The ids were checked before, so the record exists.
  const HarnessSpec& spec = *find_harness(id);
  if (const auto key = undeliverable_key(spec, table)) {
    const std::string quoted = std::string(*key);
    return fail("`tallyforge sync` cannot deliver `" + quoted + "` for harness `" + id +
                "`: its config file has no mapping for it. Use `[harness." + id +
                ".settings]` if the harness has a config file (see `sync_file` in `tallyforge "
                "list`), or `[harness." +
                id + "] args` for flag-based harnesses");
  }
  if (const auto key = non_table_key(table)) {
    return fail("`" + std::string(*key) + "` for harness `" + id +
                "` must be a table (e.g. `[harness." + id + "." + std::string(*key) + "]`)");
  }
  for (const auto& [name, variant] : table.variant) {
    const std::string selector = id + ":" + name;
    // A variant derives from HarnessSettings, so the same two helpers serve it and look only at
    // the shared keys.
    if (const auto key = undeliverable_key(spec, variant)) {
      return fail("`tallyforge sync` cannot deliver `" + std::string(*key) +
                  "` for harness variant `" + selector + "`");
    }
    if (const auto key = non_table_key(variant)) {
      return fail("`" + std::string(*key) + "` for harness variant `" + selector +
                  "` must be a table");
    }
  }
  return {};
}

bool env_names_valid(const EnvTable& env) {
  for (const auto& [name, value] : env) {
    if (!check_env_name(name)) return false;
  }
  return true;
}

// Covers the top-level, harness and variant `env` tables. After the first bad name the `valid &&`
// skips the remaining scans, and the message gives the rule without saying which name broke it.
Check check_env_names(const FileConfig& config) {
  bool valid = env_names_valid(config.env);
  for (const auto& [id, table] : config.harness) {
    valid = valid && env_names_valid(table.env);
    for (const auto& [name, variant] : table.variant) valid = valid && env_names_valid(variant.env);
  }
  if (!valid) return fail("environment variable names must match [A-Za-z_][A-Za-z0-9_]*");
  return {};
}

Check check_selection_variants(const FileConfig& config) {
  for (const auto* list : {&config.harnesses, &config.exclude}) {
    if (!*list) continue;
    for (const std::string& entry : **list) {
      const std::size_t colon = entry.find(':');
      if (colon == std::string::npos) continue;
      // Everything after the first colon must be a variant name: `codex:` leaves an empty name and
      // `codex:a:b` leaves `a:b`, and both are refused. Only the form is tested, not whether such
      // a variant is configured.
      if (auto checked = check_variant_name(std::string_view(entry).substr(colon + 1)); !checked) {
        return fail(std::move(checked).error());
      }
    }
  }
  return {};
}

std::string octal_mode(std::uint32_t mode) {
  std::string digits;
  // Takes three bits at a time from the top, which always gives four digits: 0664 yields 0, 6, 6,
  // 4. Bits above the lowest twelve are dropped.
  for (int shift = 9; shift >= 0; shift -= 3)
    digits += static_cast<char>('0' + ((mode >> shift) & 7));
  return digits;
}

}  // namespace

bool is_variant_name(std::string_view name) {
  // The empty test must come first, because front() on an empty view is undefined.
  if (name.empty() || name.size() > k_variant_name_max || !is_ascii_alnum(name.front())) {
    return false;
  }
  for (const char c : name.substr(1)) {
    if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

std::expected<std::string, std::string> check_variant_name(std::string_view name) {
  if (is_variant_name(name)) return std::string(name);
  return std::unexpected("invalid harness variant name `" + support::cut_quoted_value(name) +
                         "`; expected [A-Za-z0-9][A-Za-z0-9_-]{0,63}");
}

bool check_env_name(std::string_view name) {
  // A leading digit is refused, so `_1` passes and `1A` does not. Unlike variant names, there is
  // no length limit.
  if (name.empty() || !(is_ascii_alpha(name.front()) || name.front() == '_')) return false;
  for (const char c : name.substr(1)) {
    if (!is_ascii_alnum(c) && c != '_') return false;
  }
  return true;
}

std::expected<void, std::string> reject_codex_only_keys(std::string_view id,
                                                        const HarnessConfig& table) {
  if (id == "codex") return {};
  const auto first_set = [](const HarnessSettings& settings) -> std::optional<std::string_view> {
    for (const HarnessSettingKey& key : k_harness_setting_keys) {
      // A key counts by being set, whatever its value: `plugins = false` is refused on other
      // harnesses too. The returned name views the constant key table, so it outlives the lambda.
      if (key.codex_only && key_is_set<HarnessSettings>(settings, key.field)) return key.name;
    }
    return std::nullopt;
  };
  const auto refuse = [&](std::string_view key, const std::string& table_name) {
    return fail("`" + std::string(key) + "` in `" + table_name +
                "` is not supported for harness `" + std::string(id) +
                "`: only `codex` has a launch setting for it to become");
  };
  // Left without its closing bracket so that it can end as `[harness.<id>]` or go on to
  // `.variant.<name>]`.
  const std::string harness_table = "[harness." + std::string(id);
  if (const auto key = first_set(table)) return refuse(*key, harness_table + "]");
  for (const auto& [name, variant] : table.variant) {
    if (const auto key = first_set(variant)) {
      return refuse(*key, harness_table + ".variant." + name + "]");
    }
  }
  return {};
}

std::expected<void, std::string> validate_config(const FileConfig& config) {
  for (const auto& [id, table] : config.harness) {
    for (const auto& [name, variant] : table.variant) {
      if (auto checked = check_env_file(variant); !checked) return checked;
    }
  }
  // An unset `all` compares unequal to true and passes. A `harnesses` list that is set but empty
  // still conflicts.
  if (config.all == true && config.harnesses) {
    return fail("`all = true` and `harnesses` are mutually exclusive");
  }
  // Must stay ahead of the check_harness_table loop, which dereferences the registry record of
  // each id without testing it.
  if (auto checked = check_selection_ids(config); !checked) return checked;
  if (config.hooks) {
    for (const HookEntry& hook : *config.hooks) {
      if (auto checked = check_hook_entry(hook); !checked) return checked;
    }
  }
  for (const auto& [id, table] : config.harness) {
    if (auto checked = check_harness_table(id, table); !checked) return checked;
  }
  if (auto checked = check_env_names(config); !checked) return checked;
  return check_selection_variants(config);
}

bool is_owners_private_group(const GroupMembers& group, std::uint32_t owner,
                             std::string_view owner_name) {
  // Empty member data proves nothing about who is in the group, so it does not count as private.
  if (group.primary_uids.empty() && group.listed_names.empty()) return false;
  // Each user with this primary group must be the owner, and each listed name must be the owner's.
  // One foreign entry in either list makes the answer false.
  for (const std::uint32_t uid : group.primary_uids) {
    if (uid != owner) return false;
  }
  for (const std::string& name : group.listed_names) {
    if (name != owner_name) return false;
  }
  return true;
}

std::optional<std::string> config_file_trust_problem(std::uint32_t owner, std::uint32_t mode,
                                                     std::uint32_t current_user,
                                                     const OtherWriters& writers,
                                                     std::string_view path) {
  constexpr std::uint32_t k_root = 0;
  const std::string why =
      ": a project config file or `extends` target decides which programs tallyforge runs, so ";
  // Ownership is judged before write access, so a foreign file is refused even when nobody else
  // may write it.
  if (owner != current_user && owner != k_root) {
    return "refusing a file owned by another user (uid " + std::to_string(owner) + ")" + why +
           "it must belong to you or to root";
  }
  if (!writers.any()) return std::nullopt;
  // chmod's group bits are an access list's mask, so `go-w` closes the
  // list's entries too.
  const std::string who = writers.others || writers.group
                              ? "a file that group or others may write"
                              : "a file whose access list lets " + writers.listed + " write it";
  // The mask keeps the permission bits with setuid, setgid and sticky and drops the file type, so
  // 0100664 is shown as 0664.
  return "refusing " + who + " (mode " + octal_mode(mode & 07777) + ")" + why +
         "only its owner may write it; fix it with `chmod go-w " + support::shell_word(path) + "`";
}

}  // namespace tallyforge::domain
