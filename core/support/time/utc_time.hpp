// UTC time text: the proleptic Gregorian calendar arithmetic and the two
// writers of RFC 3339 UTC text that every timestamp the program writes goes
// through ("2026-07-29T12:00:00Z" and "2026-07-29T12:00:00.000Z").
//
// Leaves out: reading the clock (callers take the real-time clock, a clock set
// before 1970 counting as 0) and reading date-time text (timestamp.hpp).
// Nothing here fails: every input has a result, with no overflow, also at the
// limits of the signed 64-bit range. Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <string>

namespace tallyforge::support {

// An instant in milliseconds since 1970-01-01T00:00:00 UTC. 128 bits, so sums
// of durations never wrap.
__extension__ using UnixMillis = unsigned __int128;

// One instant split into calendar fields. The year is astronomical: the year
// before 1 is 0, then -1.
struct CivilTime {
  std::int64_t year = 1970;
  std::uint32_t month = 1;   // 1 to 12
  std::uint32_t day = 1;     // 1 to 31, valid for the month and the leap year
  std::uint32_t hour = 0;    // 0 to 23
  std::uint32_t minute = 0;  // 0 to 59
  std::uint32_t second = 0;  // 0 to 59, no leap seconds

  friend bool operator==(const CivilTime&, const CivilTime&) = default;
};

// Unix seconds (negative before 1970) to calendar fields; the day is found by
// flooring division, so -1 is 1969-12-31T23:59:59.
CivilTime civil_from_seconds(std::int64_t seconds) noexcept;

// Days since 1970-01-01 (that day is 0) of a proleptic Gregorian date, month
// 1-12 and day 1-31. The date is not checked: 1970-02-31 counts as
// 1970-03-03. A year so large that the count leaves the signed 64-bit range
// gives the nearest limit.
std::int64_t days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day) noexcept;

// "YYYY-MM-DDThh:mm:ssZ"; the year has at least four characters and is never
// cut (0005, -001, 12345).
std::string format_utc_seconds(std::int64_t seconds);

// "YYYY-MM-DDThh:mm:ss.mmmZ". Whole seconds beyond the signed 64-bit range
// are written as its largest value, with the input's own milliseconds.
std::string format_utc_millis(UnixMillis millis);

// Pieces of the texts above, for other fixed time forms: the year zero-padded
// to at least four characters (a minus sign counting as one of them), and a
// value below 100 as two digits.
void append_utc_year(std::string& out, std::int64_t year);
void append_two_digits(std::string& out, std::uint32_t value);

}  // namespace tallyforge::support
