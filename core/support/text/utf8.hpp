// UTF-8 text helpers: lossy decoding (of a path too), validity, code point
// counting and iteration, encoding, and cutting text on a character boundary.
//
// Harness output, files and environment values arrive as bytes that are
// usually, not always, UTF-8. Everything here reads any byte string without
// failing: an invalid sequence decodes as one U+FFFD REPLACEMENT CHARACTER per
// maximal invalid subpart (the rule of the Unicode standard, also used by
// WHATWG and by Rust's from_utf8_lossy), so the same bytes always give the
// same text and the same count. "Code point" below means a Unicode scalar
// value of that lossy reading; a U+FFFD standing for invalid bytes counts as
// one.
//
// Leaves out: normalization, case mapping and character properties (ICU does
// those), apart from the fixed White_Space set that slugs and trimming need
// and the control characters every filter refuses.
// Nothing here throws apart from std::bad_alloc, nothing keeps state: every
// function may run on any thread at once.
#pragma once

#include <cstddef>
#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>

namespace tallyforge::support {

inline constexpr char32_t k_replacement_character = 0xFFFD;

// One character read from a byte string.
struct DecodedChar {
  char32_t code_point = 0;  // U+FFFD when the bytes are invalid
  std::size_t length = 0;   // bytes taken: 1 to 4; 0 only at the end of the text
  bool valid = false;       // false when the bytes were an invalid subpart
};

// Reads the character that starts at byte `offset`. At or past the end of the
// text the result has length 0.
DecodedChar decode_at(std::string_view bytes, std::size_t offset) noexcept;

// True when the whole byte string is well-formed UTF-8 (no surrogates, no
// overlong forms, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// The bytes as valid UTF-8, each maximal invalid subpart replaced by U+FFFD.
// Valid input comes back unchanged.
std::string decode_lossy(std::string_view bytes);

// Number of code points of the lossy reading.
std::size_t count_code_points(std::string_view bytes) noexcept;

// Appends the UTF-8 form of a code point. A surrogate or a value above
// U+10FFFF is not a scalar value and is written as U+FFFD.
void append_utf8(std::string& out, char32_t code_point);
std::string encode_utf8(char32_t code_point);

// True when `offset` is 0, the end of the text, or the first byte of a
// character of the lossy reading (so never inside a valid multi-byte
// sequence). Offsets past the end are not boundaries.
bool is_char_boundary(std::string_view bytes, std::size_t offset) noexcept;

// The longest prefix of at most `max_bytes` bytes that ends on a character
// boundary.
std::string_view truncate_bytes(std::string_view bytes, std::size_t max_bytes) noexcept;

// The prefix holding the first `count` code points (the whole text when it
// has fewer).
std::string_view take_code_points(std::string_view bytes, std::size_t count) noexcept;

// The Unicode White_Space property: tab to carriage return, space, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t code_point) noexcept;

// The C0 and C1 control characters and DEL (U+0000 to U+001F, U+007F to
// U+009F): what no name, label or terminal line may carry.
constexpr bool is_control(char32_t code_point) noexcept {
  return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F);
}

// A path's bytes as text for messages: decode_lossy of its native form.
std::string path_text(const std::filesystem::path& path);

// Iteration over the code points of a byte string:
//   for (auto it = cps.begin(); it != cps.end(); ++it) use(*it, it.offset());
// or simply `for (char32_t c : code_points(text))`. The view does not own the
// bytes.
class CodePoints {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char32_t;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = char32_t;

    iterator() = default;
    iterator(std::string_view bytes, std::size_t offset) noexcept
        : m_bytes(bytes), m_offset(offset), m_current(decode_at(bytes, offset)) {}

    char32_t operator*() const noexcept { return m_current.code_point; }
    // Where the current character starts, how many bytes it has, and
    // whether those bytes were valid UTF-8.
    std::size_t offset() const noexcept { return m_offset; }
    std::size_t length() const noexcept { return m_current.length; }
    bool valid() const noexcept { return m_current.valid; }
    std::string_view bytes() const noexcept { return m_bytes.substr(m_offset, m_current.length); }

    iterator& operator++() noexcept {
      m_offset += m_current.length;
      m_current = decode_at(m_bytes, m_offset);
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const iterator& a, const iterator& b) noexcept {
      return a.m_offset == b.m_offset;
    }

   private:
    std::string_view m_bytes;
    std::size_t m_offset = 0;
    DecodedChar m_current;
  };

  explicit CodePoints(std::string_view bytes) noexcept : m_bytes(bytes) {}
  iterator begin() const noexcept { return {m_bytes, 0}; }
  iterator end() const noexcept { return {m_bytes, m_bytes.size()}; }

 private:
  std::string_view m_bytes;
};

inline CodePoints code_points(std::string_view bytes) noexcept { return CodePoints(bytes); }

}  // namespace tallyforge::support
