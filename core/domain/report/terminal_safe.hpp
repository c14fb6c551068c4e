// Control-character filters for text that came from outside (prompts,
// harness output, paths, error texts) before it is shown to a person.
//
// terminal_safe keeps line breaks and is what every text view applies;
// single_line_text also turns newlines into spaces, for values and messages
// that must stay on one line. Both work on code points: every control
// character (U+0000 to U+001F, U+007F to U+009F, the two-byte C1 controls
// included) becomes one space, every other character is kept, so the result
// has as many code points as the input. Invalid UTF-8 reads as U+FFFD.
//
// Every text view uses this one rule, harness output included: an escape
// sequence loses its escape character and keeps its printable rest
// ("ESC [31m" shows as " [31m"). Recognising sequences would mean guessing
// where a damaged one ends and hiding whatever it swallowed, while one
// character for one character keeps every byte a harness wrote visible and
// every column where it was. JSON output never goes through these: its
// writer escapes by itself.
//
// Pure functions, no failure, safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace tallyforge::domain {

// Every control character except the newline becomes a space.
std::string terminal_safe(std::string_view text);

// Every control character, the newline included, becomes a space.
std::string single_line_text(std::string_view text);

// The text filtered by terminal_safe, one "prefix line newline" per line. A
// line ends at each newline; the text after the last newline is a line only
// when it is not empty. Empty for an empty text; the prefix is not filtered.
std::string indent_block(std::string_view text, std::string_view prefix);

// Up to the first newline, a carriage return right before it dropped: what
// a one-line view shows of a prompt or an answer. Not filtered.
std::string_view first_line(std::string_view text);

}  // namespace tallyforge::domain
