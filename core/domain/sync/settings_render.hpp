// What `sync` wants a harness's JSON settings file to hold, and the JSON
// operations every file `sync` and hook installation rewrite are built from.
//
// - render_harness_settings: the desired settings object of one selector
//   (its `settings` table, its allowed and denied lists at the registry's key
//   paths, the schema seed, its `hooks` table), plus the lists the harness
//   has no place for.
// - json_deep_equal: equality as files compare it; unlike nlohmann's
//   operator==, an integer never equals a floating-point number (1 != 1.0).
// - merge_json: the union merge (arrays united without duplicates, objects
//   merged key by key, anything else replaced by the newer value).
// - set_key_path: puts a value at a key path, turning non-objects on the way
//   into objects.
// - apply_exact_lists: the --exact adjustment, which makes a file's allow and
//   deny lists equal to the configured ones and says what changed.
//
// Leaves out files and the Codex rules file (codex_rules.hpp). Only
// render_harness_settings fails, with a message the caller wraps into its
// own error. Pure; thread-safe.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/domain/config/config.hpp"
#include "core/domain/harness/harness_registry.hpp"
#include "core/domain/sync/sync_report.hpp"

namespace tallyforge::domain {

struct RenderedSettings {
  // "allowed_tools" then "denied_tools", each when configured non-empty for
  // the selector but without a place in this harness's file.
  std::vector<std::string> unmapped{};
  // The desired file content; absent when there is nothing to write.
  std::optional<nlohmann::json> settings{};
};

struct ExactListOutcome {
  std::vector<RuleChange> added{};
  std::vector<RuleChange> removed{};
  nlohmann::json merged{};
};

bool json_deep_equal(const nlohmann::json& a, const nlohmann::json& b);

// Objects keep their keys sorted; a TOML date-time becomes its RFC 3339 text.
// A non-finite float has no JSON form and is refused.
std::expected<nlohmann::json, std::string> toml_to_json(const support::TomlValue& value);

std::expected<RenderedSettings, std::string> render_harness_settings(const FileConfig& config,
                                                                     const HarnessSpec& spec,
                                                                     std::string_view selector);

// `path` must not be empty (an assertion).
void set_key_path(nlohmann::json& object, KeyPath path, nlohmann::json value);

nlohmann::json merge_json(const nlohmann::json& base, const nlohmann::json& over);

// `base` is the file's document (an empty object for a missing file).
ExactListOutcome apply_exact_lists(const nlohmann::json& base,
                                   const std::optional<nlohmann::json>& desired,
                                   const SyncSpec& spec);

}  // namespace tallyforge::domain
