// Base64 with the standard alphabet ("A"-"Z", "a"-"z", "0"-"9", "+", "/")
// and "=" padding (RFC 4648 section 4).
//
// Encoding cannot fail; its output is 4 * ceil(n / 3) characters. Decoding
// is strict and returns nothing for text that no encoder would produce: a
// length that is not a multiple of 4, a character outside the alphabet,
// padding anywhere but at the end, or non-zero bits left over in the last
// character. No white space or line breaks are accepted. Pure, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tallyforge::support {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// The decoded bytes, or nothing when `text` is not canonical base64.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace tallyforge::support
