#include "core/support/json/json_number_texts.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <limits>

namespace tallyforge::support {

void append_json_pointer_token(std::string& pointer, std::string_view token) {
  pointer.push_back('/');
  for (char c : token) {
    if (c == '~') {
      pointer += "~0";
    } else if (c == '/') {
      pointer += "~1";
    } else {
      pointer.push_back(c);
    }
  }
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether the magnitude of a JSON number literal is below 1, told from its
// text alone: the power of ten of its first significant digit plus its
// exponent is negative. Only asked of literals beyond a double's range, which
// sit hundreds of powers of ten away from 1, so the exponent may be clamped.
bool below_one(std::string_view literal) {
  std::size_t at = literal.starts_with('-') ? 1 : 0;
  while (at < literal.size() && literal[at] == '0') ++at;
  std::int64_t power = -1;  // of the first significant digit
  while (at < literal.size() && is_digit(literal[at])) {
    ++power;
    ++at;
  }
  if (at < literal.size() && literal[at] == '.') {
    ++at;
    while (power < 0 && at < literal.size() && literal[at] == '0') {
      --power;
      ++at;
    }
    while (at < literal.size() && is_digit(literal[at])) ++at;
  }
  std::int64_t exponent = 0;
  if (at < literal.size() && (literal[at] == 'e' || literal[at] == 'E')) {
    ++at;
    const bool negative = at < literal.size() && literal[at] == '-';
    if (at < literal.size() && (literal[at] == '-' || literal[at] == '+')) ++at;
    constexpr std::int64_t k_far_enough = 1'000'000'000;
    for (; at < literal.size() && is_digit(literal[at]); ++at) {
      exponent = std::min(exponent * 10 + (literal[at] - '0'), k_far_enough);
    }
    if (negative) exponent = -exponent;
  }
  return power + exponent < 0;
}

}  // namespace

bool number_text_reads_as(std::string_view literal, double value) {
  double read = 0;
  const char* last = literal.data() + literal.size();
  const auto [end, error] = std::from_chars(literal.data(), last, read);
  if (end != last) return false;
  if (error == std::errc::result_out_of_range) {
    // A literal beyond a double's range reads as strtod (and so nlohmann)
    // reads it: a zero below the smallest subnormal, an infinity above the
    // largest double, each with the literal's sign.
    read = below_one(literal) ? 0.0 : std::numeric_limits<double>::infinity();
    if (literal.starts_with('-')) read = -read;
  } else if (error != std::errc()) {
    return false;
  }
  // Bits, not ==: -0.0 and 0.0 are spelled apart.
  return std::bit_cast<std::uint64_t>(read) == std::bit_cast<std::uint64_t>(value);
}

}  // namespace tallyforge::support
