// The JSON layer's UTF-8 repair: text that reaches the JSON reader or writer
// is usually valid UTF-8, and when it is not, each maximal invalid subpart
// becomes one U+FFFD (the Unicode standard's recommended practice), so that
// neither reading nor writing ever fails on bad bytes.
//
// Kept to the two operations the JSON layer needs; general UTF-8 handling
// lives in its own module. Pure functions, safe on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tallyforge::support::json_utf8 {

// Length of the longest prefix of `bytes` that is well-formed UTF-8.
std::size_t valid_prefix_length(std::string_view bytes) noexcept;

// Appends `bytes` to `out` with every maximal invalid subpart replaced by
// U+FFFD; valid bytes are copied unchanged.
void append_repaired(std::string& out, std::string_view bytes);

}  // namespace tallyforge::support::json_utf8
