// Calendar conversions use Howard Hinnant's era algorithms: the proleptic
// Gregorian calendar repeats every 400 years (146097 days), and a year that
// starts on 1 March puts the leap day last, so inside an era every quantity
// is a plain non-negative division. Only the split into eras needs flooring
// division. Converting days to dates never overflows for any signed 64-bit
// count of seconds (the largest falls in a year of twelve digits); the
// opposite direction works in 128 bits and clamps, because its year is a
// caller's number that may be anything.

#include "core/support/time/utc_time.hpp"

#include <charconv>
#include <limits>

namespace tallyforge::support {
namespace {

__extension__ using Int128 = __int128;

constexpr std::int64_t k_seconds_per_day = 86400;
constexpr std::int64_t k_days_per_era = 146097;
// Days from 0000-03-01 to 1970-01-01.
constexpr std::int64_t k_epoch_shift = 719468;

std::int64_t floor_div(std::int64_t value, std::int64_t divisor) noexcept {
  std::int64_t quotient = value / divisor;
  if (value % divisor != 0 && value < 0) --quotient;
  return quotient;
}

}  // namespace

CivilTime civil_from_seconds(std::int64_t seconds) noexcept {
  std::int64_t days = floor_div(seconds, k_seconds_per_day);
  // From the remainder, not from days * 86400, which leaves the range for
  // the smallest inputs.
  std::int64_t second_of_day = seconds % k_seconds_per_day;
  if (second_of_day < 0) second_of_day += k_seconds_per_day;

  std::int64_t z = days + k_epoch_shift;
  std::int64_t era = floor_div(z, k_days_per_era);
  std::int64_t day_of_era = z - era * k_days_per_era;
  std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  std::int64_t shifted_month = (5 * day_of_year + 2) / 153;

  CivilTime time;
  time.day = static_cast<std::uint32_t>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  time.month =
      static_cast<std::uint32_t>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  time.year = year_of_era + era * 400 + (time.month <= 2 ? 1 : 0);
  time.hour = static_cast<std::uint32_t>(second_of_day / 3600);
  time.minute = static_cast<std::uint32_t>(second_of_day % 3600 / 60);
  time.second = static_cast<std::uint32_t>(second_of_day % 60);
  return time;
}

std::int64_t days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day) noexcept {
  Int128 y = Int128{year} - (month <= 2 ? 1 : 0);
  Int128 era = (y >= 0 ? y : y - 399) / 400;
  Int128 year_of_era = y - era * 400;
  Int128 shifted_month = month <= 2 ? Int128{month} + 9 : Int128{month} - 3;
  Int128 day_of_year = (153 * shifted_month + 2) / 5 + day - 1;
  Int128 day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  Int128 days = era * k_days_per_era + day_of_era - k_epoch_shift;

  constexpr Int128 k_min = std::numeric_limits<std::int64_t>::min();
  constexpr Int128 k_max = std::numeric_limits<std::int64_t>::max();
  if (days < k_min) return std::numeric_limits<std::int64_t>::min();
  if (days > k_max) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(days);
}

void append_utc_year(std::string& out, std::int64_t year) {
  char digits[24];
  // The magnitude as unsigned, so the smallest year has one too.
  std::uint64_t magnitude =
      year < 0 ? 0 - static_cast<std::uint64_t>(year) : static_cast<std::uint64_t>(year);
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, magnitude);
  (void)error;
  std::size_t length = static_cast<std::size_t>(end - digits);
  std::size_t width = year < 0 ? 3 : 4;
  if (year < 0) out.push_back('-');
  if (length < width) out.append(width - length, '0');
  out.append(digits, length);
}

void append_two_digits(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>('0' + value / 10 % 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

std::string format_utc_seconds(std::int64_t seconds) {
  CivilTime time = civil_from_seconds(seconds);
  std::string out;
  out.reserve(24);
  append_utc_year(out, time.year);
  out.push_back('-');
  append_two_digits(out, time.month);
  out.push_back('-');
  append_two_digits(out, time.day);
  out.push_back('T');
  append_two_digits(out, time.hour);
  out.push_back(':');
  append_two_digits(out, time.minute);
  out.push_back(':');
  append_two_digits(out, time.second);
  out.push_back('Z');
  return out;
}

std::string format_utc_millis(UnixMillis millis) {
  constexpr auto k_max_seconds = static_cast<UnixMillis>(std::numeric_limits<std::int64_t>::max());
  UnixMillis whole_seconds = millis / 1000;
  auto sub_second = static_cast<std::uint32_t>(millis % 1000);
  if (whole_seconds > k_max_seconds) whole_seconds = k_max_seconds;

  std::string out = format_utc_seconds(static_cast<std::int64_t>(whole_seconds));
  out.pop_back();
  out.push_back('.');
  out.push_back(static_cast<char>('0' + sub_second / 100));
  append_two_digits(out, sub_second % 100);
  out.push_back('Z');
  return out;
}

}  // namespace tallyforge::support
