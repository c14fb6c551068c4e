/*
 * Converts a TOML value to JSON by switching on its kind and calling itself for array elements and
 * table entries, so the recursion is as deep as the value is nested.
 */
#include "core/support/toml_json.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

namespace tallyforge::support {

nlohmann::json toml_to_json(const TomlValue& value) {
  switch (value.kind()) {
    case TomlKind::string:
      return value.as_string();
    case TomlKind::integer:
      return value.as_integer();
    case TomlKind::floating: {
      const double number = value.as_float();
      // The test comes first so that the JSON value itself is null, not a number that has no JSON
      // text.
      if (!std::isfinite(number)) return nullptr;
      return number;
    }
    case TomlKind::boolean:
      return value.as_boolean();
    case TomlKind::array: {
      // Starting from an explicit array makes an empty TOML array come out as `[]`; a
      // default-constructed value would be null.
      nlohmann::json array = nlohmann::json::array();
      for (const TomlValue& element : value.as_array()) array.push_back(toml_to_json(element));
      return array;
    }
    case TomlKind::table: {
      nlohmann::json object = nlohmann::json::object();
      for (const TomlEntry& entry : value.as_table()) object[entry.key] = toml_to_json(entry.value);
      return object;
    }
    case TomlKind::offset_date_time:
    case TomlKind::local_date_time:
    case TomlKind::local_date:
    case TomlKind::local_time:
      break;
  }
  nlohmann::json object = nlohmann::json::object();
  object[std::string(k_toml_datetime_key)] = value.as_date_time();
  return object;
}

}  // namespace tallyforge::support
