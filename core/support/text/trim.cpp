#include "core/support/text/trim.hpp"

#include "core/support/text/unicode_text.hpp"
#include "core/support/text/utf8.hpp"

namespace tallyforge::support {
namespace {

bool is_ascii_space(unsigned char byte) noexcept {
  return byte == ' ' || (byte >= '\t' && byte <= '\r');
}

}  // namespace

std::string_view trim_white_space_start(std::string_view text) noexcept {
  std::size_t offset = 0;
  while (offset < text.size()) {
    auto byte = static_cast<unsigned char>(text[offset]);
    if (byte < 0x80) {
      if (!is_ascii_space(byte)) break;
      ++offset;
      continue;
    }
    DecodedChar decoded = decode_at(text, offset);
    if (!decoded.valid || !is_white_space(decoded.code_point)) break;
    offset += decoded.length;
  }
  return text.substr(offset);
}

std::string_view trim_white_space_end(std::string_view text) noexcept {
  std::size_t end = text.size();
  while (end > 0) {
    auto byte = static_cast<unsigned char>(text[end - 1]);
    if (byte < 0x80) {
      if (!is_ascii_space(byte)) break;
      --end;
      continue;
    }
    // A lead byte always starts a character of the lossy reading, so a
    // valid white-space character ending here is read the same way from
    // either end.
    PreviousChar previous = char_before(text, end);
    if (!is_white_space(previous.code_point)) break;
    char32_t c = previous.code_point;
    end -= c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) noexcept {
  return trim_white_space_end(trim_white_space_start(text));
}

}  // namespace tallyforge::support
