/*
 * Walks a byte string one UTF-8 sequence at a time. Both public functions measure the sequence at
 * the front, drop it and repeat until nothing is left. They differ in what a length of 0 means:
 * the check gives up, while the copy writes a replacement character and goes on.
 */
#include "app/cli/utf8_text.hpp"

#include <cstdint>

namespace tallyforge::app {
namespace {

// Length of the valid UTF-8 sequence at the start of `bytes`, 0 when there
// is none (overlong forms, surrogates and values past U+10FFFF included).
std::size_t sequence_length(std::string_view bytes) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  // Reads the first byte without a size check, so the view must not be empty; both callers test
  // that in their loop condition.
  std::uint8_t lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // Bounds for the second byte, narrowed after four lead bytes: E0 80 fails as overlong because
  // low is A0, and ED A0 fails as a surrogate because high is 9F.
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (bytes.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t length = sequence_length(bytes);
    if (length == 0) return false;
    bytes.remove_prefix(length);
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t length = sequence_length(bytes);
    if (length == 0) {
      // A failure skips one byte only, so a cut-off E2 82 yields two replacement characters, and
      // the result can outgrow the reserved size.
      out += "\xEF\xBF\xBD";
      length = 1;
    } else {
      out += bytes.substr(0, length);
    }
    bytes.remove_prefix(length);
  }
  return out;
}

}  // namespace tallyforge::app
