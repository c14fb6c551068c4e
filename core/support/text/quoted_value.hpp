// Bounding a value that a message quotes.
//
// Error messages quote the input they refuse (a key, an id, a path). Input
// can be huge (a configuration file with a 10 MB key), and a message that
// repeats it whole floods the terminal and hides what went wrong. So every
// place that quotes input in a message passes it through cut_quoted_value:
// a value of more than k_quoted_value_limit characters keeps its first
// characters, then "…" and the value's whole length, as in
// "aaaa… (10485760 bytes)".
//
// Pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tallyforge::support {

// Characters (code points) of a quoted value shown before it is cut.
inline constexpr std::size_t k_quoted_value_limit = 300;

// `value` unchanged when it has at most k_quoted_value_limit characters,
// else its first k_quoted_value_limit characters, "… (" its length in bytes
// " bytes)".
std::string cut_quoted_value(std::string_view value);

}  // namespace tallyforge::support
