#include "core/support/json_utf8.hpp"

namespace tallyforge::support::json_utf8 {

namespace {

struct Sequence {
  std::size_t length;  // bytes taken: the whole character, or the invalid subpart
  bool valid;
};

// The character starting at `at`, by the well-formed byte sequences of the
// Unicode standard (table 3-7). An invalid start byte is a subpart of one
// byte; a truncated sequence is a subpart made of the bytes that still fit.
Sequence sequence_at(std::string_view bytes, std::size_t at) noexcept {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  if (lead < 0x80) return {1, true};
  std::size_t needed = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false};
  }
  std::size_t length = 1;
  for (std::size_t i = 0; i < needed; ++i) {
    if (at + length >= bytes.size()) return {length, false};
    const auto next = static_cast<unsigned char>(bytes[at + length]);
    if (next < low || next > high) return {length, false};
    low = 0x80;
    high = 0xBF;
    ++length;
  }
  return {length, true};
}

}  // namespace

std::size_t valid_prefix_length(std::string_view bytes) noexcept {
  std::size_t at = 0;
  while (at < bytes.size()) {
    // ASCII runs are the common case; skip them without decoding.
    if (static_cast<unsigned char>(bytes[at]) < 0x80) {
      ++at;
      continue;
    }
    const Sequence s = sequence_at(bytes, at);
    if (!s.valid) return at;
    at += s.length;
  }
  return at;
}

void append_repaired(std::string& out, std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t good = valid_prefix_length(bytes.substr(at));
    out.append(bytes.substr(at, good));
    at += good;
    if (at == bytes.size()) break;
    out += "\xEF\xBF\xBD";
    at += sequence_at(bytes, at).length;
  }
}

}  // namespace tallyforge::support::json_utf8
