// How the JSON readers of records word a value they did not expect, one
// wording for every record reader: "invalid type: null, expected a string",
// "invalid value: integer `-1`, expected u64", "missing field `status`",
// "duplicate field `kind`". The found value is named as "null",
// "boolean `true`", "integer `1`", "floating point `2.0`", "string \"x\"",
// "sequence" or "map".
//
// read_enum_value reads a value of a named set: its name as a string, or an
// object whose one member is the name with a null value ({"done": null}).
//
// Pure functions; safe on any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/support/text/enum_names.hpp"

namespace tallyforge::support {

std::string json_found_text(const nlohmann::json& value);
// The kind of a value as a sentence names it: "null", "a boolean",
// "a number", "a string", "an array" or "an object".
std::string json_type_word(const nlohmann::json& value);
// "invalid type: {found}, expected {expected}"
std::string json_invalid_type(const nlohmann::json& value, std::string_view expected);
// "invalid value: {found}, expected {expected}"
std::string json_invalid_value(const nlohmann::json& value, std::string_view expected);
std::string json_missing_field(std::string_view key);    // "missing field `key`"
std::string json_duplicate_field(std::string_view key);  // "duplicate field `key`"
// " at line L column C" of the end of `text`, for errors found after the
// text was read whole.
std::string json_position_at_end(std::string_view text);

template <class E>
std::expected<E, std::string> read_enum_value(const nlohmann::json& value) {
  if (value.is_string()) return read_enum_name<E>(value.get_ref<const std::string&>());
  if (value.is_object()) {
    if (value.size() != 1) {
      return std::unexpected(std::string("invalid value: map, expected map with a single key"));
    }
    // The object's own map: nlohmann's iterators trip g++'s null-dereference
    // warning once inlined at -O2.
    const auto& [name, unit] = *value.template get_ref<const nlohmann::json::object_t&>().begin();
    std::expected<E, std::string> named = read_enum_name<E>(name);
    if (!named) return named;
    if (!unit.is_null()) return std::unexpected(json_invalid_type(unit, "unit value"));
    return named;
  }
  return std::unexpected(json_invalid_type(value, "string or map"));
}

}  // namespace tallyforge::support
