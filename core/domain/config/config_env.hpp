// The environment layer: the 22 TALLYFORGE_<KEY> variables, one for each
// scalar and list key of a configuration file's top level.
//
// apply_env_overrides reads the variables, in the order of the keys, from an
// environment given as a map (core/io passes the process environment), puts
// every value into an otherwise empty FileConfig and validates it like a
// file. A variable that is absent, empty or not valid UTF-8 sets nothing;
// values are not trimmed as a whole. Readers by kind of value:
//   - text: as it stands;
//   - list: split at ",", each piece trimmed of white space, empty pieces
//     dropped (commas and blanks alone give an empty, set list);
//   - switch: "1"/"true"/"0"/"false" after ASCII lower-casing;
//   - count: an optional "+" and ASCII digits within 64 (or, for the two
//     retry counts, 32) unsigned bits;
//   - TALLYFORGE_MODE, _OUTPUT_FORMAT, _RUN_MODE: the exact spellings;
//   - TALLYFORGE_HISTORY_LABELS: KEY=VALUE pieces split at ",".
//
// Failure: the first bad variable, in key order, ends the reading with a
// message that names it (or the label reader's or validation's message);
// core/io wraps it as "invalid environment-variable config override: ...".
// Pure; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain/config/config.hpp"

namespace tallyforge::domain {

// Variable name -> raw value bytes.
using EnvironmentMap = std::map<std::string, std::string, std::less<>>;

// The value of `name`, or none when it is absent, empty or not valid UTF-8.
std::optional<std::string> read_env_text(const EnvironmentMap& environment, std::string_view name);

std::optional<TextList> read_env_list(const EnvironmentMap& environment, std::string_view name);

// "`{name}` must be `true` or `false`, got `{value}`".
std::expected<std::optional<bool>, std::string> parse_env_bool(const EnvironmentMap& environment,
                                                               std::string_view name);

// "`{name}` must be a non-negative integer, got `{value}`".
std::expected<std::optional<std::uint64_t>, std::string> parse_env_count(
    const EnvironmentMap& environment, std::string_view name);
std::expected<std::optional<std::uint32_t>, std::string> parse_env_retry_count(
    const EnvironmentMap& environment, std::string_view name);

// The history labels of a TALLYFORGE_HISTORY_LABELS value.
std::expected<HistoryLabels, std::string> read_env_labels(std::string_view text);

// None when no variable sets anything; else the validated layer.
std::expected<std::optional<FileConfig>, std::string> apply_env_overrides(
    const EnvironmentMap& environment);

}  // namespace tallyforge::domain
