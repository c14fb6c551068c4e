// Decoding follows the table of well-formed byte sequences of the Unicode
// standard (chapter 3, "Well-Formed UTF-8 Byte Sequences"): each lead byte
// fixes how many continuation bytes follow and the range of the first one
// (E0 needs A0..BF so nothing is overlong, ED needs 80..9F so no surrogate
// appears, F0 needs 90..BF, F4 needs 80..8F so nothing passes U+10FFFF).
// Reading stops at the first byte that breaks the table; the bytes taken so
// far are one maximal invalid subpart and become one U+FFFD, and reading goes
// on at the byte that broke it. A byte that can never start a character
// (80..C1, F5..FF) is a subpart of its own.
//
// Because only continuation bytes are ever joined to a lead byte, every
// other byte starts a character, which keeps the boundary test local: a
// continuation byte is inside a character only when the nearest lead byte at
// most three bytes before it decodes far enough to cover it.

#include "core/support/text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace tallyforge::support {
namespace {

unsigned char byte_at(std::string_view bytes, std::size_t offset) noexcept {
  return static_cast<unsigned char>(bytes[offset]);
}

bool is_continuation(unsigned char byte) noexcept { return (byte & 0xC0) == 0x80; }

DecodedChar invalid_subpart(std::size_t length) noexcept {
  return {k_replacement_character, length, false};
}

// The offset of the first byte that is not part of a valid character, or the
// size when there is none.
std::size_t first_invalid(std::string_view bytes) noexcept {
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    // Eight ASCII bytes at a time: harness output is mostly ASCII, and this
    // check runs over every text the JSON writer writes.
    constexpr std::uint64_t k_high_bits = 0x8080808080808080ULL;
    std::uint64_t word = 0;
    if (bytes.size() - offset >= sizeof word) {
      std::memcpy(&word, bytes.data() + offset, sizeof word);
      if ((word & k_high_bits) == 0) {
        offset += sizeof word;
        continue;
      }
    }
    if (byte_at(bytes, offset) < 0x80) {
      ++offset;
      continue;
    }
    DecodedChar decoded = decode_at(bytes, offset);
    if (!decoded.valid) return offset;
    offset += decoded.length;
  }
  return bytes.size();
}

}  // namespace

DecodedChar decode_at(std::string_view bytes, std::size_t offset) noexcept {
  if (offset >= bytes.size()) return {};
  unsigned char lead = byte_at(bytes, offset);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t continuation_count = 0;
  char32_t code_point = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation_count = 1;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuation_count = 2;
    code_point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuation_count = 3;
    code_point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return invalid_subpart(1);
  }

  for (std::size_t taken = 1; taken <= continuation_count; ++taken) {
    if (offset + taken >= bytes.size()) return invalid_subpart(taken);
    unsigned char next = byte_at(bytes, offset + taken);
    if (next < low || next > high) return invalid_subpart(taken);
    low = 0x80;
    high = 0xBF;
    code_point = (code_point << 6) | (next & 0x3F);
  }
  return {code_point, continuation_count + 1, true};
}

bool is_valid_utf8(std::string_view bytes) noexcept { return first_invalid(bytes) == bytes.size(); }

std::string decode_lossy(std::string_view bytes) {
  std::size_t offset = first_invalid(bytes);
  std::string out(bytes.substr(0, offset));
  if (offset == bytes.size()) return out;
  out.reserve(bytes.size() + 8);
  while (offset < bytes.size()) {
    DecodedChar decoded = decode_at(bytes, offset);
    if (decoded.valid) {
      out.append(bytes.substr(offset, decoded.length));
    } else {
      append_utf8(out, k_replacement_character);
    }
    offset += decoded.length;
  }
  return out;
}

std::size_t count_code_points(std::string_view bytes) noexcept {
  std::size_t count = 0;
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    offset += byte_at(bytes, offset) < 0x80 ? 1 : decode_at(bytes, offset).length;
    ++count;
  }
  return count;
}

void append_utf8(std::string& out, char32_t code_point) {
  if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    code_point = k_replacement_character;
  }
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

std::string encode_utf8(char32_t code_point) {
  std::string out;
  append_utf8(out, code_point);
  return out;
}

bool is_char_boundary(std::string_view bytes, std::size_t offset) noexcept {
  if (offset == 0 || offset == bytes.size()) return true;
  if (offset > bytes.size()) return false;
  if (!is_continuation(byte_at(bytes, offset))) return true;
  for (std::size_t back = 1; back <= 3 && back <= offset; ++back) {
    std::size_t start = offset - back;
    if (!is_continuation(byte_at(bytes, start))) {
      return start + decode_at(bytes, start).length <= offset;
    }
  }
  return true;
}

std::string_view truncate_bytes(std::string_view bytes, std::size_t max_bytes) noexcept {
  if (max_bytes >= bytes.size()) return bytes;
  std::size_t end = max_bytes;
  while (!is_char_boundary(bytes, end)) --end;
  return bytes.substr(0, end);
}

std::string_view take_code_points(std::string_view bytes, std::size_t count) noexcept {
  std::size_t offset = 0;
  for (std::size_t taken = 0; taken < count && offset < bytes.size(); ++taken) {
    offset += decode_at(bytes, offset).length;
  }
  return bytes.substr(0, offset);
}

std::string path_text(const std::filesystem::path& path) { return decode_lossy(path.native()); }

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace tallyforge::support
