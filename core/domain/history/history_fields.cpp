// The wording follows serde, the reader the history files were first written
// and read with, so a refusal reads the same whichever program met the line.

#include "core/domain/history/history_fields.hpp"

#include <limits>

#include "core/support/json/json_write.hpp"

namespace tallyforge::domain::history_fields {

// Builds the place of a member by adding one RFC 6901 token to a copy of the pointer, so this
// place stays usable for the member's siblings. The table is shared by address, not copied, and
// must outlive every place made from it. With pointer "/run", the key "a/b~c" gives
// "/run/a~1b~0c".
Place Place::at(std::string_view key) const {
  Place inner{big_integers, pointer};
  inner.pointer.push_back('/');
  for (char c : key) {
    // Escaping goes character by character over the original key, so the "~" that an escape adds
    // is not escaped again: "~1" in a key becomes "~01" and cannot be taken for a slash.
    if (c == '~') {
      inner.pointer += "~0";
    } else if (c == '/') {
      inner.pointer += "~1";
    } else {
      inner.pointer.push_back(c);
    }
  }
  return inner;
}

// Null means either no table or no entry for this pointer, and the readers below treat both alike.
// The string returned belongs to the table.
const std::string* Place::big_integer() const {
  if (big_integers == nullptr) return nullptr;
  auto found = big_integers->find(pointer);
  return found == big_integers->end() ? nullptr : &found->second;
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string at_end(std::string_view text) { return support::json_position_at_end(text); }

// Null is refused here like every other type that is not a string; read_optional_text is the one
// that lets it through.
Read<std::string> read_text(const Json& value) {
  if (!value.is_string()) return std::unexpected(json_invalid_type(value, "a string"));
  return value.get<std::string>();
}

Read<std::optional<std::string>> read_optional_text(const Json& value) {
  // The result has two layers: null is a successful read of an empty optional, while the
  // unexpected side is kept for refusals.
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return std::unexpected(json_invalid_type(value, "a string"));
  return std::optional<std::string>(value.get<std::string>());
}

Read<std::optional<support::Uint128>> read_optional_u128(const Json& value, const Place& place) {
  if (value.is_null()) return std::optional<support::Uint128>();
  // The order of the tests matters, because is_number_integer is also true for unsigned values.
  // Parsed text stores integers from 0 up as unsigned, so what reaches the next test is negative,
  // such as -1.
  if (value.is_number_unsigned())
    return std::optional<support::Uint128>(value.get<std::uint64_t>());
  if (value.is_number_integer()) {
    return std::unexpected("invalid value: " + json_found_text(value) + ", expected u128");
  }
  if (value.is_number_float()) {
    // 18446744073709551616 (2^64) arrives as a double, and only its text in the table can give the
    // exact value. A true fraction such as 1.5 has no entry there and falls through to the type
    // error.
    if (const std::string* exact = place.big_integer()) {
      if (std::optional<support::Uint128> number = support::parse_uint128(*exact)) {
        return std::optional<support::Uint128>(*number);
      }
      return std::unexpected("invalid value: integer `" + *exact + "`, expected u128");
    }
  }
  return std::unexpected(json_invalid_type(value, "u128"));
}

// Takes no place, so an integer beyond 64 bits, held as a double, ends in the type error at the
// bottom.
Read<std::optional<std::uint64_t>> read_optional_u64(const Json& value) {
  if (value.is_null()) return std::optional<std::uint64_t>();
  if (value.is_number_unsigned()) return std::optional<std::uint64_t>(value.get<std::uint64_t>());
  if (value.is_number_integer()) {
    return std::unexpected("invalid value: " + json_found_text(value) + ", expected u64");
  }
  return std::unexpected(json_invalid_type(value, "u64"));
}

Read<std::optional<std::int32_t>> read_optional_i32(const Json& value, const Place& place) {
  if (value.is_null()) return std::optional<std::int32_t>();
  if (value.is_number_integer()) {
    bool fits = false;
    std::int64_t number = 0;
    // Unsigned values are compared in their own type before any cast; 2^63 or more cast to a
    // signed type first would turn negative and could pass as small. 2147483647 fits, 2147483648
    // does not.
    if (value.is_number_unsigned()) {
      fits = value.get<std::uint64_t>() <=
             static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
      if (fits) number = static_cast<std::int64_t>(value.get<std::uint64_t>());
    } else {
      number = value.get<std::int64_t>();
      fits = number >= std::numeric_limits<std::int32_t>::min() &&
             number <= std::numeric_limits<std::int32_t>::max();
    }
    if (!fits)
      return std::unexpected("invalid value: " + json_found_text(value) + ", expected i32");
    return std::optional<std::int32_t>(static_cast<std::int32_t>(number));
  }
  if (value.is_number_float()) {
    // An integer beyond 64 bits can never fit here, so the table serves only to quote its exact
    // digits in the refusal.
    if (const std::string* exact = place.big_integer()) {
      return std::unexpected("invalid value: integer `" + *exact + "`, expected i32");
    }
  }
  return std::unexpected(json_invalid_type(value, "i32"));
}

// Integers are accepted as well and converted, which rounds beyond 2^53: 9007199254740993 reads as
// 9007199254740992.
Read<std::optional<double>> read_optional_number(const Json& value) {
  if (value.is_null()) return std::optional<double>();
  if (!value.is_number()) return std::unexpected(json_invalid_type(value, "f64"));
  return std::optional<double>(value.get<double>());
}

Read<HistoryId> read_history_id(const Json& value) {
  if (!value.is_string()) return std::unexpected(json_invalid_type(value, "a string"));
  std::optional<HistoryId> id = parse_history_id(value.get_ref<const std::string&>());
  if (!id) return std::unexpected(std::string(k_history_id_json_error));
  return *id;
}

Read<std::optional<SessionName>> read_optional_session_name(const Json& value) {
  if (value.is_null()) return std::optional<SessionName>();
  if (!value.is_string()) return std::unexpected(json_invalid_type(value, "a string"));
  std::optional<SessionName> name = validate_session_name(value.get_ref<const std::string&>());
  // Null has already returned above, so an empty optional here can only mean that the text was
  // refused, and the name returned below always holds a value.
  if (!name) return std::unexpected(std::string(k_session_name_json_error));
  return name;
}

Read<std::optional<BoundedText>> read_optional_bounded_text(const Json& value) {
  if (value.is_null()) return std::optional<BoundedText>();
  if (!value.is_string()) return std::unexpected(json_invalid_type(value, "a string"));
  std::optional<BoundedText> text = validate_bounded_text(value.get_ref<const std::string&>());
  if (!text) return std::unexpected(std::string(k_bounded_text_json_error));
  return text;
}

}  // namespace tallyforge::domain::history_fields
