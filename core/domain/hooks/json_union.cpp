/*
 * Merges one JSON value into another without losing what the first already holds in matching
 * arrays and objects. union_merge_json recurses through objects and uses json_values_equal to
 * decide whether an array element is already present.
 */
#include "core/domain/hooks/json_union.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace tallyforge::domain {

nlohmann::json union_merge_json(const nlohmann::json& base, const nlohmann::json& over) {
  if (base.is_array() && over.is_array()) {
    nlohmann::json out = base;
    for (const nlohmann::json& element : over) {
      // Searches the growing result, so repeats within `over` are added once: [1,1] merged with
      // [2,2] gives [1,1,2].
      const bool present = std::any_of(out.begin(), out.end(), [&](const nlohmann::json& known) {
        return json_values_equal(known, element);
      });
      if (!present) out.push_back(element);
    }
    return out;
  }
  if (base.is_object() && over.is_object()) {
    nlohmann::json out = base;
    for (const auto& [key, value] : over.items()) {
      const auto found = base.find(key);
      out[key] = found == base.end() ? value : union_merge_json(*found, value);
    }
    return out;
  }
  // Reached for scalars and for differing types, so even a null in `over` replaces an array or
  // object.
  return over;
}

bool json_values_equal(const nlohmann::json& left, const nlohmann::json& right) {
  if (left.is_number() && right.is_number()) {
    // Must come before the comparison, since nlohmann's == converts between integers and floats.
    // Numbers are handled ahead of the type check because signed and unsigned integers have
    // different types yet can be equal.
    if (left.is_number_float() != right.is_number_float()) return false;
    return left == right;
  }
  if (left.type() != right.type()) return false;
  if (left.is_array()) {
    return left.size() == right.size() &&
           std::equal(left.begin(), left.end(), right.begin(), json_values_equal);
  }
  if (left.is_object()) {
    // With equal sizes, finding every left key on the right proves that the key sets match.
    if (left.size() != right.size()) return false;
    for (const auto& [key, value] : left.items()) {
      const auto found = right.find(key);
      if (found == right.end() || !json_values_equal(value, *found)) return false;
    }
    return true;
  }
  return left == right;
}

}  // namespace tallyforge::domain
