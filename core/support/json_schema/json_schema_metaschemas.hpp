// The JSON Schema metaschemas built into the validator, looked up by their
// URI without fragment. Pure data; thread-safe.
#pragma once

#include <optional>
#include <string_view>

namespace tallyforge::support::schema_detail {

// The compact JSON text of a built-in metaschema, or nullopt.
std::optional<std::string_view> builtin_metaschema(std::string_view uri);

}  // namespace tallyforge::support::schema_detail
