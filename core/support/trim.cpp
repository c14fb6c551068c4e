/*
 * Trims white space from both ends in one forward pass over the code points, returning a view into
 * the caller's text.
 */
#include "core/support/trim.hpp"

#include "core/support/utf8.hpp"

namespace tallyforge::support {

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seen = false;
  const CodePoints characters(text);
  for (auto it = characters.begin(); it != characters.end(); ++it) {
    // Invalid bytes count as content, so they are kept.
    if (it.valid() && is_white_space(*it)) continue;
    if (!seen) begin = it.offset();
    seen = true;
    end = it.offset() + it.length();
  }
  return seen ? text.substr(begin, end - begin) : std::string_view();
}

}  // namespace tallyforge::support
