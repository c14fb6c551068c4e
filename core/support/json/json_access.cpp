/*
 * Reads JSON values without throwing on a missing key or a wrong type: a failed lookup yields a
 * null pointer, which the pointer-taking helpers accept and turn into null, false or an empty
 * optional. Lookups can therefore be nested and checked once at the end. Returned pointers refer
 * into the caller's document and are valid only while that element exists.
 */
#include "core/support/json/json_access.hpp"

#include <nlohmann/json.hpp>

namespace tallyforge::support::json_access {

const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  // A key that is present with a JSON null yields a non-null pointer, unlike an absent key.
  return it == value.end() ? nullptr : &*it;
}

const Json* member(const Json* value, std::string_view key) {
  return value == nullptr ? nullptr : member(*value, key);
}

const Json* path(const Json& value, std::initializer_list<std::string_view> keys) {
  // With no keys the result is the starting value itself.
  const Json* at = &value;
  for (std::string_view key : keys) {
    at = member(*at, key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

const std::string* as_string(const Json* value) {
  return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

const std::string* string_member(const Json& value, std::string_view key) {
  return as_string(member(value, key));
}

bool string_is(const Json* value, std::string_view expected) {
  const std::string* text = as_string(value);
  return text != nullptr && *text == expected;
}

bool member_is(const Json& value, std::string_view key, std::string_view expected) {
  return string_is(member(value, key), expected);
}

bool is_non_empty_object(const Json* value) {
  return value != nullptr && value->is_object() && !value->empty();
}

bool is_object(const Json* value) { return value != nullptr && value->is_object(); }

std::optional<std::string> optional_string(const Json* value) {
  if (const std::string* text = as_string(value)) return *text;
  return std::nullopt;
}

std::optional<std::int64_t> as_int64(const Json* value) {
  if (value == nullptr) return std::nullopt;
  // is_number_integer() is also true for unsigned values, so they are excluded here and
  // range-checked below.
  if (value->is_number_integer() && !value->is_number_unsigned()) {
    return value->get<std::int64_t>();
  }
  if (value->is_number_unsigned()) {
    auto number = value->get<std::uint64_t>();
    // 9223372036854775807 still fits; one more gives nothing instead of wrapping negative.
    if (number <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(number);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> as_uint64(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    // Only signed storage gets here: 5 converts, -1 gives nothing, and a float such as 5.0 never
    // enters this branch.
    auto number = value->get<std::int64_t>();
    if (number >= 0) return static_cast<std::uint64_t>(number);
  }
  return std::nullopt;
}

}  // namespace tallyforge::support::json_access
