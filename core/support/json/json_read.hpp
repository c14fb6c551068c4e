// The strict JSON reader: text in, one nlohmann value out, or a JsonError that
// says what is wrong and where ("expected value at line 1 column 5").
//
// Offers parse_json (generic value, object keys end up sorted), its
// insertion-ordered twin parse_ordered_json, parse_json_with_big_integers for
// readers that must take integers beyond 64 bits exactly,
// parse_json_keeping_number_texts for documents that are written back with
// their numbers spelled as the user wrote them, and parse_json_line,
// a lenient reading of one line of someone else's output that only says
// whether it is JSON.
//
// Rules: exactly one JSON value, white space (space, tab, line feed, carriage
// return) around it allowed, nothing else after it; no comments; a key given
// twice in one object is refused ("duplicate field `k`") unless the options
// allow it, in which case the last value wins; nesting deeper than the limit
// (128 containers by default) is refused ("recursion limit exceeded"); bytes
// that are not valid UTF-8 are read as U+FFFD, never refused. A NUL byte is
// refused where it stands, as any other byte that cannot stand there: it
// never ends the text. Integers keep
// their type: signed or unsigned 64-bit when they fit, otherwise they become
// the nearest double (as a number written with a fraction or an exponent
// always does), which parse_json_with_big_integers complements with their
// exact text.
//
// Positions: lines count from 1, and the column is the number of bytes read
// on that line, so it names the offending byte (the first byte of an
// unexpected token); at the end of the text it names the last byte, 0 on an
// empty line. Nothing throws out of this module, std::bad_alloc included
// (it becomes an error value). Functions are pure and may run on any thread
// at once.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/support/json/json_error.hpp"
#include "core/support/json/json_number_texts.hpp"

namespace tallyforge::support {

inline constexpr std::size_t k_json_max_depth = 128;

struct JsonReadOptions {
  std::size_t max_depth = k_json_max_depth;  // containers nested in one another
  bool allow_duplicate_keys = false;         // true: the last value of a repeated key wins
};

std::expected<nlohmann::json, JsonError> parse_json(std::string_view text,
                                                    const JsonReadOptions& options = {});
std::expected<nlohmann::ordered_json, JsonError> parse_ordered_json(
    std::string_view text, const JsonReadOptions& options = {});

// A value together with the exact text of every integer literal that does
// not fit 64 bits (the value holds the nearest double there), keyed by the
// JSON pointer of its place ("/duration_ms", "/events/3/duration_ms").
// A template only so that this header needs no more than json_fwd.hpp: the
// value's type is complete wherever a result is made or read.
template <class Json = nlohmann::json>
struct BasicJsonWithBigIntegers {
  Json value;
  std::map<std::string, std::string, std::less<>> big_integers;
};
using JsonWithBigIntegers = BasicJsonWithBigIntegers<>;
std::expected<JsonWithBigIntegers, JsonError> parse_json_with_big_integers(
    std::string_view text, const JsonReadOptions& options = {});

// A value together with the text of every number literal the writer would
// spell otherwise ("1.50", "1E3", "-0e0", "-0", "1e-400", integers beyond
// 64 bits), for JsonWriter::value(generic, numbers) to write back.
template <class Json = nlohmann::json>
struct BasicJsonWithNumberTexts {
  Json value;
  JsonNumberTexts numbers;
};
using JsonWithNumberTexts = BasicJsonWithNumberTexts<>;
std::expected<JsonWithNumberTexts, JsonError> parse_json_keeping_number_texts(
    std::string_view text, const JsonReadOptions& options = {});

// Lenient reading of one line of foreign output: the value when the whole
// text is one JSON value, none otherwise. Repeated keys keep their last value.
std::optional<nlohmann::json> parse_json_line(std::string_view line);

}  // namespace tallyforge::support
