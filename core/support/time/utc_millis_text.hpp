// UtcMillisText: an optional time text in the "YYYY-MM-DDThh:mm:ss.mmmZ" form,
// kept as its instant whenever the text is exactly what format_utc_millis
// writes for that instant, and as the text itself otherwise.
//
// Records read back from files must print every time text unchanged, even
// one that is no valid instant; but the times the program makes itself
// (every tool call of a long run has two) need no text at all until written.
// Either way text() gives back the text that came in. Equal values mean
// equal texts. Sixteen bytes, where an optional string takes forty and a
// heap block besides. Plain value; thread-safe as a value type.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/support/time/utc_time.hpp"

namespace tallyforge::support {

class UtcMillisText {
 public:
  UtcMillisText() noexcept = default;
  UtcMillisText(std::nullopt_t) noexcept {}
  UtcMillisText(std::string text);
  UtcMillisText(const char* text) : UtcMillisText(std::string(text)) {}
  UtcMillisText(std::optional<std::string> text);
  static UtcMillisText from_millis(UnixMillis millis);
  UtcMillisText(const UtcMillisText& other);
  UtcMillisText(UtcMillisText&& other) noexcept = default;
  UtcMillisText& operator=(const UtcMillisText& other);
  UtcMillisText& operator=(UtcMillisText&& other) noexcept = default;
  ~UtcMillisText() = default;

  bool has_value() const noexcept { return m_text != nullptr || m_millis != k_none; }
  explicit operator bool() const noexcept { return has_value(); }
  void reset() noexcept {
    m_millis = k_none;
    m_text.reset();
  }

  // The text; empty when there is none.
  std::string text() const;

  friend bool operator==(const UtcMillisText& a, const UtcMillisText& b) {
    if (a.m_text != nullptr || b.m_text != nullptr) {
      return a.m_text != nullptr && b.m_text != nullptr && *a.m_text == *b.m_text;
    }
    return a.m_millis == b.m_millis;
  }
  friend bool operator==(const UtcMillisText& a, std::string_view b) {
    return a.has_value() && a.text() == b;
  }
  friend bool operator==(const UtcMillisText& a, const std::string& b) {
    return a == std::string_view(b);
  }
  friend bool operator==(const UtcMillisText& a, const char* b) { return a == std::string_view(b); }
  friend bool operator==(const UtcMillisText& a, std::nullopt_t) noexcept { return !a.has_value(); }

 private:
  // No instant that is kept as a number comes near this one.
  static constexpr std::uint64_t k_none = UINT64_MAX;

  // The instant when it is kept as a number (k_none when not), else the text.
  std::uint64_t m_millis = k_none;
  std::unique_ptr<std::string> m_text;
};

// The text, or "nullopt" (for test failure messages).
std::ostream& operator<<(std::ostream& out, const UtcMillisText& time);

}  // namespace tallyforge::support
