// Quoting and bounding a value that a message quotes.
//
// quoted_literal writes a value as a double-quoted literal, so that a message
// shows exactly which bytes were refused, control characters included.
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

// How quoted_literal writes U+0000. Messages differ here and tests hold each
// one: record refusals write every control alike, as \u{0}; the process
// marker check writes NUL the short way, \0, because NUL is what it refuses.
enum class NulEscape { hex, backslash_zero };

// `text` between double quotes, with a backslash before '"' and '\', line
// feed, carriage return and tab as \n, \r and \t, NUL as `nul` says, and
// every other control character (U+0001 to U+001F, U+007F to U+009F) as
// \u{lower-case hex}. Other characters stay as they are; invalid UTF-8 reads
// as U+FFFD. An empty text shows as two double quotes.
std::string quoted_literal(std::string_view text, NulEscape nul);

}  // namespace tallyforge::support
