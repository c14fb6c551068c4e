// A quick reader for the common shape of a JSON line, as a front for
// nlohmann's parser: it either returns exactly the value that
// `nlohmann::json::parse(text)` would return, or declines.
//
// It reads an object or an array whose strings are well-formed UTF-8 and
// whose numbers are integers that fit 64 bits, nested at most `max_depth`
// containers deep, with JSON white space around it and nothing after it. A
// repeated key keeps its last value, as nlohmann's parser does. Anything
// else (a scalar at the top, a fraction or exponent, a big integer, a byte
// order mark, bad bytes, a syntax error, deeper nesting) is declined, and
// the caller asks nlohmann, which stays the judge of every uncommon case.
// Declining never means "not JSON".
//
// Why: nlohmann's lexer reads byte by byte through an input adapter and
// keeps each token's text and position; on a harness transcript of many
// thousand lines that was a third of a run's time. Strings here are copied
// in runs between escapes.
//
// Nothing throws apart from std::bad_alloc. Pure; safe on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tallyforge::support {

std::optional<nlohmann::json> quick_read_json(std::string_view text, std::size_t max_depth);

}  // namespace tallyforge::support
