// UTF-8 checks for command-line words: whether a word is valid UTF-8, and a
// lossy copy (each invalid sequence one U+FFFD) for quoting a word in a
// message. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tallyforge::app {

bool is_valid_utf8(std::string_view bytes);
std::string lossy_utf8(std::string_view bytes);

}  // namespace tallyforge::app
