// Per-selector lookups in the merged configuration.
//
// A selector is a harness id, optionally followed by ":" and a variant name.
// Each lookup answers, for one key, the value that applies to a selector:
// the variant table's value when it sets the key, else the harness table's,
// else (for `model`, `reasoning`, `allowed_tools` and `denied_tools` only)
// the top-level value, else the key's built-in value in the key table
// (config.hpp). The most specific level that sets a key wins whole: an
// empty list, false or an empty table hides the levels beneath it, and no
// lookup merges levels.
//
// Leaves out: validating the selector (an unknown id simply finds no table)
// and refusing an undeclared variant (callers check lookup_variant_config).
// Results borrow from the configuration and live as long as it does. Pure;
// thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/domain/config/config.hpp"

namespace tallyforge::domain {

// The variant table the selector names; nullptr when the selector has no
// variant part or no table declares it.
const VariantConfig* lookup_variant_config(const FileConfig& config, std::string_view selector);

std::optional<std::string_view> lookup_model(const FileConfig& config, std::string_view selector);
std::optional<std::string_view> lookup_reasoning(const FileConfig& config,
                                                 std::string_view selector);
std::optional<std::string_view> lookup_bin(const FileConfig& config, std::string_view selector);
std::span<const std::string> lookup_args(const FileConfig& config, std::string_view selector);
bool lookup_plugins(const FileConfig& config, std::string_view selector);
bool lookup_apps(const FileConfig& config, std::string_view selector);
bool lookup_shared_model_catalog(const FileConfig& config, std::string_view selector);
std::uint64_t lookup_model_catalog_refresh_seconds(const FileConfig& config,
                                                   std::string_view selector);
bool lookup_analytics(const FileConfig& config, std::string_view selector);
AppServerMode lookup_app_server(const FileConfig& config, std::string_view selector);
std::span<const std::string> lookup_allowed_tools(const FileConfig& config,
                                                  std::string_view selector);
std::span<const std::string> lookup_denied_tools(const FileConfig& config,
                                                 std::string_view selector);
const support::TomlValue* lookup_hooks(const FileConfig& config, std::string_view selector);
const support::TomlValue* lookup_settings(const FileConfig& config, std::string_view selector);

// Harness id -> `bin` of its `[harness.<id>]` table, for the tables that set
// one. Variant tables do not contribute.
std::map<std::string, std::string> configured_bins(const FileConfig& config);

}  // namespace tallyforge::domain
