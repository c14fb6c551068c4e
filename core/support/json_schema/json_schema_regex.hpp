// ECMA-262 regular expressions, as JSON Schema's `pattern` and
// `patternProperties` write them, translated for RE2.
//
// Offers: the translation (character class escapes with ECMA's Unicode white
// space, "." that stops at every line terminator, \uXXXX and surrogate
// pairs, \u{...}, \cX, \p{Long_Name}, named groups) and a compiled RE2.
// Leaves out what RE2 cannot do in linear time: back-references and
// look-around are refused with a message.
//
// Failure: an error text naming what could not be translated or compiled.
// Thread-safe: the compiled RE2 may be used by many threads at once.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace tallyforge::support::schema_detail {

std::expected<std::string, std::string> translate_ecma_regex(std::string_view pattern);

// The translated pattern compiled by RE2 (UTF-8, errors never logged); the
// error names the pattern and RE2's or the translation's reason.
std::expected<std::shared_ptr<const re2::RE2>, std::string> compile_ecma_regex(
    std::string_view pattern);

// Unanchored search, as ECMA's RegExp.prototype.test.
bool regex_search(const re2::RE2& regex, std::string_view text);

}  // namespace tallyforge::support::schema_detail
