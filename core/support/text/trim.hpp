// Trimming text at both ends by the Unicode White_Space property.
//
// Key and name checks that compare a trimmed text with a fixed word use this
// so a no-break space or an ideographic space counts as blank the same way a
// plain space does. Bytes that are not valid UTF-8 are never blank. Pure,
// allocation-free and thread-safe.
#pragma once

#include <string_view>

namespace tallyforge::support {

// The text without its leading and trailing White_Space characters; a view
// into `text`. Only the characters at the two ends are looked at, so
// trimming a large output costs nothing in its length.
std::string_view trim_white_space(std::string_view text) noexcept;
std::string_view trim_white_space_start(std::string_view text) noexcept;
std::string_view trim_white_space_end(std::string_view text) noexcept;

}  // namespace tallyforge::support
