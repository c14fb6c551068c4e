// Field readers shared by the history line readers (run lines, event lines):
// one JSON value in, one typed field or an error text out, in the wording
// that the history files' first writer used for its refusals ("invalid type:
// null, expected a string", "missing field `status`", "invalid value:
// integer `-1`, expected u128", "unknown variant `Done`, expected `done` or
// `none`"). The program's own refusals ("must be ...") come from the value
// modules (history_id, history_names).
//
// Integers beyond 64 bits: a value read from JSON text with
// parse_json_with_big_integers holds the nearest double there, and its exact
// text sits in the side table under the value's JSON pointer; the readers
// that take 128-bit numbers look it up when they are given the table.
//
// Internal to core/domain/history; pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/domain/history/history_id.hpp"
#include "core/domain/history/history_names.hpp"
#include "core/support/json/json_wording.hpp"
#include "core/support/text/enum_names.hpp"
#include "core/support/text/number_text.hpp"

namespace tallyforge::domain::history_fields {

using Json = nlohmann::json;
using BigIntegers = std::map<std::string, std::string, std::less<>>;

template <class T>
using Read = std::expected<T, std::string>;

// Where a value stands: the exact texts of the big integers of its document
// (or none) and the value's JSON pointer inside that document.
struct Place {
  const BigIntegers* big_integers = nullptr;
  std::string pointer;

  Place at(std::string_view key) const;
  // The exact text of an integer beyond 64 bits at this place, if any.
  const std::string* big_integer() const;
};

// "invalid length {n}, expected {expected}"
std::string invalid_length(std::size_t length, std::string_view expected);
// " at line L column C" of the end of the text, for errors found after a
// text has been read whole.
std::string at_end(std::string_view text);

Read<std::string> read_text(const Json& value);
Read<std::optional<std::string>> read_optional_text(const Json& value);
// An unsigned integer of at most 128 bits (64 without a side table).
Read<std::optional<support::Uint128>> read_optional_u128(const Json& value, const Place& place);
Read<std::optional<std::uint64_t>> read_optional_u64(const Json& value);
Read<std::optional<std::int32_t>> read_optional_i32(const Json& value, const Place& place);
Read<std::optional<double>> read_optional_number(const Json& value);
Read<HistoryId> read_history_id(const Json& value);
Read<std::optional<SessionName>> read_optional_session_name(const Json& value);
Read<std::optional<BoundedText>> read_optional_bounded_text(const Json& value);

using support::json_found_text;
using support::json_invalid_type;
using support::json_missing_field;

// A value of a named set: its name as a string, or an object whose one
// member is the name with a null value ({"done": null}).
template <class E>
Read<E> read_enum(const Json& value) {
  return support::read_enum_value<E>(value);
}

template <class E>
Read<std::optional<E>> read_optional_enum(const Json& value) {
  if (value.is_null()) return std::optional<E>();
  Read<E> read = read_enum<E>(value);
  if (!read) return std::unexpected(read.error());
  return std::optional<E>(*read);
}

}  // namespace tallyforge::domain::history_fields
