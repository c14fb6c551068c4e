// The regular expressions of mock rules: RE2 with its default options
// (UTF-8, case-sensitive unless the pattern sets a flag inline), linear time,
// no back-references or look-around, with \d \s \w and their negations
// Unicode-aware (\b and \B keep ASCII word characters). A pattern matches
// when it is found anywhere in the text; it is anchored only by its own `^`
// or `$`.
//
// Nothing is cached: one responder process handles one event, so a pattern is
// compiled where it is evaluated. RE2 never throws and, with error logging
// off, never writes to standard error. Pure; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tallyforge::domain::mock {

// None when `pattern` compiles, else RE2's description of the fault.
std::optional<std::string> regex_compile_error(std::string_view pattern);

// Whether `pattern` compiles and is found in `text`.
bool regex_found(std::string_view pattern, std::string_view text);

}  // namespace tallyforge::domain::mock
