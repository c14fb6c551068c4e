/*
 * Turns JSON values, keys and text ends into phrases for error messages; scalars other than null
 * and booleans are spelled by the JSON writer, so they look as they would in written JSON.
 */
#include "core/support/json/json_wording.hpp"

#include "core/support/json/json_write.hpp"

namespace tallyforge::support {

using Json = nlohmann::json;

std::string json_found_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + to_json_text(value) + "`";
    case Json::value_t::number_float:
      return "floating point `" + to_json_text(value) + "`";
    case Json::value_t::string:
      // No backquotes here: the writer's text already brings its own double quotes and escapes,
      // and is not shortened.
      return "string " + to_json_text(value);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    // Binary and discarded values are what is left.
    default:
      return "value";
  }
}

std::string json_type_word(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    // Signed, unsigned and floating point numbers all land here, as would binary or discarded
    // values.
    default:
      return "a number";
  }
}

std::string json_invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + json_found_text(value) + ", expected " + std::string(expected);
}

std::string json_invalid_value(const Json& value, std::string_view expected) {
  return "invalid value: " + json_found_text(value) + ", expected " + std::string(expected);
}

// The key goes in as it stands, without JSON escaping.
std::string json_missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

std::string json_duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

std::string json_position_at_end(std::string_view text) {
  std::size_t line = 1;
  std::size_t column = 0;
  for (char c : text) {
    if (c == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace tallyforge::support
