// The JSON image of a TOML value, for documents that show configuration
// values the program keeps raw (a harness's `hooks` and `settings` tables).
//
// Strings, integers, booleans and arrays map to their JSON kinds; a float
// becomes a JSON number, or null when it is NaN or infinite (JSON has no
// form for them); a table becomes an object (a generic value, so its keys
// come out in ascending byte order); a date or time becomes an object whose
// only key is "$__toml_private_datetime", holding the value's canonical
// TOML text, so it stays distinguishable from a plain string.
//
// Never fails; pure; thread-safe.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/support/toml.hpp"

namespace tallyforge::support {

inline constexpr std::string_view k_toml_datetime_key = "$__toml_private_datetime";

nlohmann::json toml_to_json(const TomlValue& value);

}  // namespace tallyforge::support
