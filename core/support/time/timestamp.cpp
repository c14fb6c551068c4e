// The reader is positional: the first 19 bytes have fixed places, so each
// field is read where it must stand and any other byte there (a non-ASCII
// digit included) refuses the text. Instead of a month-length table the date
// is proven real by a round trip through the calendar arithmetic: turned into
// a day count and back, February 30 comes back as March 2 and is refused.

#include "core/support/time/timestamp.hpp"

#include <algorithm>

#include "core/support/time/utc_time.hpp"

namespace tallyforge::support {
namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The decimal value of `count` ASCII digits at `offset`, or nothing.
std::optional<std::uint32_t> read_digits(std::string_view text, std::size_t offset,
                                         std::size_t count) noexcept {
  if (offset + count > text.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = offset; i < offset + count; ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
  }
  return value;
}

std::optional<std::uint32_t> read_field(std::string_view text, std::size_t offset,
                                        std::size_t count, std::uint32_t low,
                                        std::uint32_t high) noexcept {
  std::optional<std::uint32_t> value = read_digits(text, offset, count);
  if (!value || *value < low || *value > high) return std::nullopt;
  return value;
}

bool date_time_separator(char c) noexcept { return c == 'T' || c == 't' || c == ' '; }

// Reads an optional fraction at `offset` into milliseconds and moves `offset`
// past it. False for a "." without a digit after it.
bool read_fraction(std::string_view text, std::size_t& offset, std::uint32_t& millis) noexcept {
  millis = 0;
  if (offset >= text.size() || text[offset] != '.') return true;
  std::size_t start = ++offset;
  while (offset < text.size() && is_digit(text[offset])) ++offset;
  if (offset == start) return false;
  for (std::size_t i = start; i < start + 3; ++i) {
    std::uint32_t digit = i < offset ? static_cast<std::uint32_t>(text[i] - '0') : 0;
    millis = millis * 10 + digit;
  }
  return true;
}

}  // namespace

std::optional<std::int32_t> parse_utc_offset(std::string_view zone) noexcept {
  if (zone == "Z" || zone == "z") return 0;
  if (zone.size() < 3 || (zone[0] != '+' && zone[0] != '-')) return std::nullopt;
  std::int32_t sign = zone[0] == '-' ? -1 : 1;
  std::optional<std::uint32_t> hours = read_field(zone, 1, 2, 0, 23);
  if (!hours) return std::nullopt;

  std::optional<std::uint32_t> minutes = 0;
  if (zone.size() == 5) {
    minutes = read_field(zone, 3, 2, 0, 59);
  } else if (zone.size() == 6 && zone[3] == ':') {
    minutes = read_field(zone, 4, 2, 0, 59);
  } else if (zone.size() != 3) {
    return std::nullopt;
  }
  if (!minutes) return std::nullopt;
  return sign * static_cast<std::int32_t>(*hours * 3600 + *minutes * 60);
}

std::optional<Timestamp> parse_timestamp(std::string_view text) noexcept {
  if (text.size() < 19) return std::nullopt;
  std::optional<std::uint32_t> year = read_digits(text, 0, 4);
  std::optional<std::uint32_t> month = read_field(text, 5, 2, 1, 12);
  std::optional<std::uint32_t> day = read_field(text, 8, 2, 1, 31);
  std::optional<std::uint32_t> hour = read_field(text, 11, 2, 0, 23);
  std::optional<std::uint32_t> minute = read_field(text, 14, 2, 0, 59);
  std::optional<std::uint32_t> second = read_field(text, 17, 2, 0, 60);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || !date_time_separator(text[10]) || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }

  std::size_t offset = 19;
  Timestamp result;
  if (!read_fraction(text, offset, result.millis)) return std::nullopt;
  std::optional<std::int32_t> zone_offset = parse_utc_offset(text.substr(offset));
  if (!zone_offset) return std::nullopt;

  std::int64_t days = days_from_civil(*year, *month, *day);
  CivilTime check = civil_from_seconds(days * 86400);
  if (check.year != *year || check.month != *month || check.day != *day) return std::nullopt;

  result.seconds = days * 86400 + *hour * 3600 + *minute * 60 +
                   std::min<std::uint32_t>(*second, 59) - *zone_offset;
  return result;
}

std::optional<std::string> normalize_timestamp(std::string_view text) {
  std::optional<Timestamp> timestamp = parse_timestamp(text);
  if (!timestamp) return std::nullopt;
  return format_utc_seconds(timestamp->seconds);
}

std::optional<std::string> validate_utc_millis(std::string_view text) {
  // The fixed shape: which bytes are separators; every other byte is a digit.
  constexpr std::string_view k_shape = "0000-00-00T00:00:00.000Z";
  if (text.size() != k_shape.size()) return std::nullopt;
  for (std::size_t i = 0; i < k_shape.size(); ++i) {
    bool ok = k_shape[i] == '0' ? is_digit(text[i]) : text[i] == k_shape[i];
    if (!ok) return std::nullopt;
  }
  if (!parse_timestamp(text)) return std::nullopt;
  return std::string(text);
}

}  // namespace tallyforge::support
