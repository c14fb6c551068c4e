// ASCII dominates what harnesses print, so every function here takes a byte
// loop first and only calls into ICU (or the UTF-8 decoder) for the bytes
// that need it: lower-casing copies pure-ASCII text with a table.

#include "core/support/text/unicode_text.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <memory>

#include "core/support/text/trim.hpp"
#include "core/support/text/utf8.hpp"

namespace tallyforge::support {
namespace {

bool all_ascii(std::string_view text) noexcept {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

struct CaseMapCloser {
  void operator()(UCaseMap* map) const noexcept { ucasemap_close(map); }
};

}  // namespace

PreviousChar char_before(std::string_view text, std::size_t offset) noexcept {
  if (offset == 0 || offset > text.size()) return {};
  auto last = static_cast<unsigned char>(text[offset - 1]);
  if (last < 0x80) return {true, last};
  // A valid character ends here only if a lead byte within the last four
  // bytes decodes exactly up to `offset`; anything else reads as U+FFFD.
  std::size_t start = offset - 1;
  for (std::size_t back = 1; back <= 4 && back <= offset; ++back) {
    start = offset - back;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
  }
  DecodedChar decoded = decode_at(text, start);
  if (decoded.valid && start + decoded.length == offset) return {true, decoded.code_point};
  return {true, k_replacement_character};
}

bool is_blank(std::string_view text) noexcept { return trim_white_space_start(text).empty(); }

std::string lower_case_full(std::string_view text) {
  if (all_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  std::string source = decode_lossy(text);
  // ICU counts in 32-bit lengths; a text beyond that is lowered in pieces
  // that end on line breaks, which no case mapping crosses.
  constexpr std::size_t k_piece = std::size_t{1} << 28;
  if (source.size() > k_piece + 4) {
    std::string out;
    std::string_view rest = source;
    while (!rest.empty()) {
      std::size_t cut = rest.size() <= k_piece ? rest.size() : rest.rfind('\n', k_piece);
      if (cut == std::string_view::npos || cut == 0)
        cut = std::min(rest.size(), k_piece);
      else if (cut < rest.size())
        ++cut;
      while (cut < rest.size() && !is_char_boundary(rest, cut)) ++cut;
      out += lower_case_full(rest.substr(0, cut));
      rest.remove_prefix(cut);
    }
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", 0, &status));
  if (U_FAILURE(status)) return source;
  // Lower-casing grows a text by at most a factor of three (U+0130 is two
  // bytes and becomes three); ask ICU for the size when the guess is short.
  std::string out(source.size() + source.size() / 2 + 16, '\0');
  for (int round = 0; round < 2; ++round) {
    status = U_ZERO_ERROR;
    int32_t length =
        ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), source.data(),
                             static_cast<int32_t>(source.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status)) return source;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return source;
}

bool is_alphanumeric(char32_t code_point) noexcept {
  if (code_point < 0x80) {
    return (code_point >= '0' && code_point <= '9') || (code_point >= 'a' && code_point <= 'z') ||
           (code_point >= 'A' && code_point <= 'Z');
  }
  auto c = static_cast<UChar32>(code_point);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  int8_t category = u_charType(c);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

}  // namespace tallyforge::support
