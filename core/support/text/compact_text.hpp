// CompactText: an optional text in sixteen bytes, for records that a long
// run keeps by the hundred thousand (every event of a turn holds four).
//
// A std::optional<std::string> takes forty bytes before its text needs a
// heap block of its own; here a text of up to fifteen bytes lives inside the
// value and a longer one in a heap block of exactly its size. The last byte
// is a tag: absent, an inline text and its length, or a heap text (whose
// pointer and length fill the other fifteen bytes). An absent text and an
// empty one differ, as they do for std::optional.
//
// Read-only apart from whole assignment: the text is a std::string_view into
// the value, valid until the value changes or dies. Plain value; thread-safe
// as a value type.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace tallyforge::support {

class CompactText {
 public:
  CompactText() noexcept { set_tag(k_absent); }
  CompactText(std::nullopt_t) noexcept : CompactText() {}
  CompactText(std::string_view text);
  CompactText(const std::string& text) : CompactText(std::string_view(text)) {}
  CompactText(const char* text) : CompactText(std::string_view(text)) {}
  CompactText(const std::optional<std::string>& text);
  CompactText(const CompactText& other) : CompactText() { *this = other; }
  CompactText(CompactText&& other) noexcept;
  CompactText& operator=(const CompactText& other);
  CompactText& operator=(CompactText&& other) noexcept;
  ~CompactText() { reset(); }

  bool has_value() const noexcept { return tag() != k_absent; }
  explicit operator bool() const noexcept { return has_value(); }
  void reset() noexcept;

  // The text; empty when there is none.
  std::string_view view() const noexcept;
  std::string_view operator*() const noexcept { return view(); }
  // text->size() and the like, as for an optional string.
  struct Arrow {
    std::string_view text;
    const std::string_view* operator->() const noexcept { return &text; }
  };
  Arrow operator->() const noexcept { return Arrow{view()}; }
  // A copy as the standard types.
  std::string str() const { return std::string(view()); }
  std::optional<std::string> optional() const;

  friend bool operator==(const CompactText& a, const CompactText& b) noexcept {
    return a.has_value() == b.has_value() && a.view() == b.view();
  }
  friend bool operator==(const CompactText& a, std::string_view b) noexcept {
    return a.has_value() && a.view() == b;
  }
  friend bool operator==(const CompactText& a, const std::string& b) noexcept {
    return a == std::string_view(b);
  }
  friend bool operator==(const CompactText& a, const char* b) noexcept {
    return a == std::string_view(b);
  }
  friend bool operator==(const CompactText& a, const std::optional<std::string>& b) noexcept {
    return b ? a == std::string_view(*b) : !a.has_value();
  }
  friend bool operator==(const CompactText& a, std::nullopt_t) noexcept { return !a.has_value(); }

 private:
  static constexpr std::size_t k_size = 16;
  static constexpr std::size_t k_tag = k_size - 1;
  static constexpr std::size_t k_inline_max = k_tag;
  // Tags: an inline text of length n is n + 1 (so up to 16); a heap text is
  // k_heap; no text is k_absent.
  static constexpr unsigned char k_absent = 0;
  static constexpr unsigned char k_heap = 0x80;

  unsigned char tag() const noexcept { return static_cast<unsigned char>(m_bytes[k_tag]); }
  void set_tag(unsigned char tag) noexcept { m_bytes[k_tag] = static_cast<char>(tag); }
  char* heap_data() const noexcept;
  std::size_t heap_size() const noexcept;

  char m_bytes[k_size]{};
};

static_assert(sizeof(CompactText) == 16);

// The text, or "nullopt" (for test failure messages).
std::ostream& operator<<(std::ostream& out, const CompactText& text);

}  // namespace tallyforge::support
