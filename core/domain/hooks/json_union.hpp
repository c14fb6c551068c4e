// The union merge that hook installation applies to the JSON files it
// rewrites, and the deep equality that decides whether a file changed.
//
// union_merge_json(base, over): arrays are united (each element of `over`
// appended unless an equal one is already there, repeats of `base` kept),
// objects are merged key by key, anything else is replaced by `over`. So
// installing an entry twice changes nothing, and a user's own keys and hook
// entries stay. json_values_equal is nlohmann's equality but for numbers:
// an integer never equals a floating-point number (1 and 1.0 differ), as
// they differ in the file.
//
// Pure functions, safe on any thread; neither fails.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace tallyforge::domain {

nlohmann::json union_merge_json(const nlohmann::json& base, const nlohmann::json& over);

bool json_values_equal(const nlohmann::json& left, const nlohmann::json& right);

}  // namespace tallyforge::domain
