// Small read-only accessors for picking members out of other programs' JSON
// without copying and without exceptions: a missing member, a value of the
// wrong type and a non-object parent all read as "nothing". Keys are compared
// byte for byte. Pure; safe on any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tallyforge::support::json_access {

using Json = nlohmann::json;

// The member `key` of an object value, or null.
const Json* member(const Json& value, std::string_view key);

const Json* member(const Json* value, std::string_view key);

// The value at a path of object keys (a JSON pointer without escapes).
const Json* path(const Json& value, std::initializer_list<std::string_view> keys);

const std::string* as_string(const Json* value);

const std::string* string_member(const Json& value, std::string_view key);

// True when the member is a string equal to `expected`.
bool string_is(const Json* value, std::string_view expected);

bool member_is(const Json& value, std::string_view key, std::string_view expected);

bool is_non_empty_object(const Json* value);

bool is_object(const Json* value);

std::optional<std::string> optional_string(const Json* value);

// A JSON integer within the signed 64-bit range.
std::optional<std::int64_t> as_int64(const Json* value);

// A non-negative JSON integer within the unsigned 64-bit range.
std::optional<std::uint64_t> as_uint64(const Json* value);

}  // namespace tallyforge::support::json_access
