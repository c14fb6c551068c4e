// Reading history values from JSON: the checked values of a history line
// (`HistoryId`, `SessionName`, `BoundedText`) from a parsed value or from
// JSON text, and `JsonLine`, the reader of one history line's top-level
// object (or positional array) that the pointer and index readers share.
//
// Both paths apply the same checks and give the same messages; the text path
// adds the JSON reader's position (" at line L column C", the column naming
// the last byte of the offending value). A value of another JSON type gets a
// type error in the JSON reader's wording ("invalid type: integer `1`,
// expected a string"). Failures are support::JsonError values: without a
// position from the value path, with one from the text path.
//
// JsonLine reads the text with the strict reader (so syntax errors, trailing
// characters and nesting keep the reader's own words and positions) but lets
// a key repeat, and lists every top-level member in text order with its own
// value and where it ends: each line reader decides which repeated keys it
// refuses. Inside nested objects a repeated key keeps its last value.
//
// Pure functions, safe on any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/domain/history/history_id.hpp"
#include "core/domain/history/history_labels.hpp"
#include "core/domain/history/history_names.hpp"
#include "core/domain/history/history_time.hpp"
#include "core/support/json/json_error.hpp"
#include "core/support/json/json_wording.hpp"

namespace tallyforge::domain {

// From a parsed value: a JSON string that passes the check.
std::expected<HistoryId, support::JsonError> history_id_from_json(const nlohmann::json& value);
std::expected<SessionName, support::JsonError> session_name_from_json(const nlohmann::json& value);
std::expected<BoundedText, support::JsonError> bounded_text_from_json(const nlohmann::json& value);

// From JSON text holding exactly one value (white space around it allowed).
std::expected<HistoryId, support::JsonError> parse_history_id_json(std::string_view text);
std::expected<SessionName, support::JsonError> parse_session_name_json(std::string_view text);
std::expected<BoundedText, support::JsonError> parse_bounded_text_json(std::string_view text);

// A UTC instant error as a JSON reader error (no position).
support::JsonError utc_instant_error(const UtcInstantError& error);

// The JSON reader's wording, shared by the history line readers.
using support::json_duplicate_field;
using support::json_found_text;
using support::json_invalid_type;
using support::json_invalid_value;
using support::json_missing_field;

// A JSON string as its text, or the type error.
std::expected<std::string, std::string> json_text(const nlohmann::json& value);
// A JSON integer from 0 to 2^64 - 1: a negative integer is an invalid value,
// any other type (a number with a fraction included) an invalid type.
std::expected<std::uint64_t, std::string> json_u64(const nlohmann::json& value);
// A label object: string member values, then the label rules; the message
// of the first failing label. Null is an invalid type.
std::expected<HistoryLabels, std::string> json_labels(const nlohmann::json& value);

// One top-level JSON value of a history line, split into its members.
class JsonLine {
 public:
  struct Member {
    std::string key;  // empty for an array element
    nlohmann::json value;
    std::size_t end = 0;  // byte offset just past the value in the text
  };

  // The strict reader's error for text that is not one JSON value.
  static std::expected<JsonLine, support::JsonError> read(std::string_view text);

  bool is_object() const noexcept { return m_kind == Kind::object; }
  bool is_array() const noexcept { return m_kind == Kind::array; }
  // The whole value when it is neither an object nor an array.
  const nlohmann::json& scalar() const noexcept { return m_scalar; }
  // Object members or array elements, in text order, repeats included.
  const std::vector<Member>& members() const noexcept { return m_members; }

  // A reader error positioned at the last byte of the member's value.
  support::JsonError error_at(const Member& member, std::string message) const;
  // A reader error positioned at the last byte of the whole value.
  support::JsonError error_at_end(std::string message) const;

 private:
  enum class Kind : std::uint8_t { object, array, scalar };

  JsonLine() = default;

  std::string m_text;
  Kind m_kind = Kind::scalar;
  nlohmann::json m_scalar;
  std::vector<Member> m_members;
  std::size_t m_end = 0;
};

// The reader error positioned after `consumed` bytes of `text`: the line and
// the number of bytes read on it, as the strict reader counts them.
support::JsonError json_error_after(std::string_view text, std::size_t consumed,
                                    std::string message);

}  // namespace tallyforge::domain
