// The code point escape that both regular-expression engines read: \x{HEX}
// (RE2 for mock rules, PCRE2 for schema patterns). Patterns that are rewritten
// before compiling spell every code point they add this way, so nothing they
// add can be read as syntax. Pure; safe on any thread.
#pragma once

#include <string>

namespace tallyforge::support {

// "\x{" + upper-case hex digits without leading zeros + "}".
std::string regex_code_point(char32_t value);

}  // namespace tallyforge::support
