/*
 * Bounds and escapes text for messages in two independent functions. The cut counts decoded
 * characters but reports the length in bytes, while the literal walks the same lossy decoding, so
 * invalid bytes come out as U+FFFD.
 */
#include "core/support/text/quoted_value.hpp"

#include <charconv>
#include <cstdint>

#include "core/support/text/utf8.hpp"

namespace tallyforge::support {

std::string cut_quoted_value(std::string_view value) {
  // Every character takes at least one byte, so a value this short has no
  // more characters than the limit; longer ones are measured by their prefix.
  if (value.size() <= k_quoted_value_limit) return std::string(value);
  const std::string_view kept = take_code_points(value, k_quoted_value_limit);
  // More than 300 bytes can still be within 300 characters: 200 two-byte characters take 400 bytes
  // and come back whole.
  if (kept.size() == value.size()) return std::string(value);
  return std::string(kept) + "\u2026 (" + std::to_string(value.size()) + " bytes)";
}

std::string quoted_literal(std::string_view text, NulEscape nul) {
  std::string out = "\"";
  for (const char32_t c : code_points(text)) {
    switch (c) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      default:
        if (c == U'\0' && nul == NulEscape::backslash_zero) {
          out += "\\0";
        } else if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) {
          char hex[8];
          const auto written =
              std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(c), 16);
          out.append("\\u{").append(hex, written.ptr).append("}");
        } else {
          append_utf8(out, c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace tallyforge::support
