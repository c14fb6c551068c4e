// Both double renderings start from std::to_chars in scientific form, which
// gives the shortest digit string that reads back to the same double (and,
// among equally short ones, the closest). Only the layout differs: the
// digits d1 d2 ... dn with the decimal exponent E of the first digit are
// placed around a decimal point, padded with zeros, or followed by "e" and
// the exponent. The JSON layout follows the thresholds that serde_json's
// writer (Ryu's "pretty" form) uses, so documents read the same as the ones
// users already parse: plain decimal while 1e-5 <= |v| < 1e16, exponent form
// beyond.
#include "core/support/text/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <system_error>

namespace tallyforge::support {

namespace {

constexpr std::uint64_t k_ten_pow_19 = 10'000'000'000'000'000'000ULL;

// The shortest decimal digits of a finite, non-zero-or-zero double and the
// exponent of its first digit: value = 0.d1d2...dn x 10^(exponent + 1).
struct ShortestDigits {
  bool negative = false;
  std::string digits;  // no leading zeros except for the value zero ("0")
  int exponent = 0;    // decimal exponent of the first digit
};

ShortestDigits shortest_digits(double value) {
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  ShortestDigits out;
  if (!text.empty() && text.front() == '-') {
    out.negative = true;
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') out.digits.push_back(c);
  }
  std::string_view exponent_text = text.substr(e + 1);
  if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), out.exponent);
  return out;
}

void append_exponent_form(std::string& out, const ShortestDigits& d) {
  out.push_back(d.digits.front());
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  out.push_back('e');
  out += std::to_string(d.exponent);
}

// Digits placed around the decimal point without an exponent. A whole
// number gets `whole_suffix` (".0" in JSON, nothing in text views).
void append_positional_form(std::string& out, const ShortestDigits& d,
                            std::string_view whole_suffix) {
  const int length = static_cast<int>(d.digits.size());
  const int point = d.exponent + 1;  // digits before the decimal point
  if (point >= length) {
    out += d.digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += whole_suffix;
  } else if (point > 0) {
    out.append(d.digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(point));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += d.digits;
  }
}

}  // namespace

void append_decimal(std::string& out, Uint128 value) {
  if (value <= UINT64_MAX) {
    char buffer[24];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::uint64_t>(value));
    out.append(buffer, result.ptr);
    return;
  }
  // Peel off 19 digits at a time; the top part has at most 20 digits left.
  std::uint64_t parts[3];
  int count = 0;
  while (value > UINT64_MAX) {
    parts[count++] = static_cast<std::uint64_t>(value % k_ten_pow_19);
    value /= k_ten_pow_19;
  }
  append_decimal(out, value);
  while (count > 0) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, parts[--count]);
    const auto written = static_cast<std::size_t>(result.ptr - buffer);
    out.append(19 - written, '0');
    out.append(buffer, written);
  }
}

void append_decimal(std::string& out, Int128 value) {
  if (value < 0) {
    out.push_back('-');
    // Negate in unsigned arithmetic so the most negative value works too.
    append_decimal(out, Uint128{0} - static_cast<Uint128>(value));
  } else {
    append_decimal(out, static_cast<Uint128>(value));
  }
}

std::string to_decimal(Uint128 value) {
  std::string out;
  append_decimal(out, value);
  return out;
}

std::string to_decimal(Int128 value) {
  std::string out;
  append_decimal(out, value);
  return out;
}

std::optional<Uint128> parse_uint128(std::string_view digits) noexcept {
  if (digits.empty()) return std::nullopt;
  Uint128 value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<unsigned>(c - '0');
    if (value > (k_uint128_max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

void append_json_double(std::string& out, double value) {
  const ShortestDigits d = shortest_digits(value);
  if (d.negative) out.push_back('-');
  if (d.exponent >= -5 && d.exponent < 16) {
    append_positional_form(out, d, ".0");
  } else {
    append_exponent_form(out, d);
  }
}

std::string format_json_double(double value) {
  std::string out;
  append_json_double(out, value);
  return out;
}

std::string format_plain_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  const ShortestDigits d = shortest_digits(value);
  std::string out;
  if (d.negative) out.push_back('-');
  append_positional_form(out, d, "");
  return out;
}

}  // namespace tallyforge::support
