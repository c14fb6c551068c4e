/*
 * Checks conversion between second or millisecond counts and calendar dates, before the epoch and
 * out to the 64-bit limits. Formatting and civil fields go from counts to dates, and
 * days_from_civil goes back.
 */
#include "core/support/time/utc_time.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace tallyforge::support {
namespace {

constexpr std::int64_t k_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t k_min = std::numeric_limits<std::int64_t>::min();

TEST(UtcTime, FormatsWholeSeconds) {
  struct Case {
    std::int64_t seconds;
    std::string text;
  };
  // Negative years are padded to four characters including the sign. For the -010 case, 9 * 366 =
  // 3294 days are taken from 0000-01-01: years -1 to -9 use up 3287, two of them being leap years,
  // and the last 7 reach December 25.
  const std::vector<Case> cases = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {1785326400, "2026-07-29T12:00:00Z"},
      {951696000 + 86400, "2000-02-29T00:00:00Z"},  // 2000 is a leap year
      {4107542399, "2100-02-28T23:59:59Z"},
      {4107542399 + 1, "2100-03-01T00:00:00Z"},  // 2100 is not
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "10000-01-01T00:00:00Z"},
      {-62135596800, "0001-01-01T00:00:00Z"},
      {-62167219200, "0000-01-01T00:00:00Z"},
      {-62167219200 - 1, "-001-12-31T23:59:59Z"},
      {-62167219200 - 366 * 86400 * 9LL, "-010-12-25T00:00:00Z"},
      {k_max, "292277026596-12-04T15:30:07Z"},
      {k_min, "-292277022657-01-27T08:29:52Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(format_utc_seconds(c.seconds), c.text);
  }
}

// Days must round down, not towards zero: second -1 belongs to day -1 at 86399 seconds, which is
// 23:59:59.
TEST(UtcTime, CivilFieldsOfNegativeSecondsFallOnEarlierDays) {
  EXPECT_EQ(civil_from_seconds(-1), (CivilTime{1969, 12, 31, 23, 59, 59}));
  EXPECT_EQ(civil_from_seconds(-86400), (CivilTime{1969, 12, 31, 0, 0, 0}));
  EXPECT_EQ(civil_from_seconds(-86401), (CivilTime{1969, 12, 30, 23, 59, 59}));
}

TEST(UtcTime, DaysFromCivilInvertsTheCalendar) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(days_from_civil(0, 3, 1), -719468);
  // Every day of years -1 to 10000 (in steps that hit every weekday and
  // month position) goes to a date and back.
  for (std::int64_t days = -719893; days <= 2932897; days += 5) {
    CivilTime time = civil_from_seconds(days * 86400);
    ASSERT_EQ(days_from_civil(time.year, time.month, time.day), days) << days;
  }
  // The day counts for these years do not fit in 64 bits, so the result stops at the limit.
  EXPECT_EQ(days_from_civil(k_max, 12, 31), k_max);
  EXPECT_EQ(days_from_civil(k_min, 1, 1), k_min);
}

TEST(UtcTime, FormatsMillisecondsWithSaturatedSeconds) {
  // The cast comes before the addition, since adding 1 to k_max as a signed 64-bit number would
  // overflow.
  const UnixMillis past_max = (static_cast<UnixMillis>(k_max) + 1) * 1000 + 123;
  struct Case {
    UnixMillis millis;
    std::string text;
  };
  // Only the seconds are clamped; the milliseconds still come from the input. That is why past_max
  // ends in .123 and the largest value, whose last decimal digits are 455, in .455.
  const std::vector<Case> cases = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1, "1970-01-01T00:00:00.001Z"},
      {999, "1970-01-01T00:00:00.999Z"},
      {1000, "1970-01-01T00:00:01.000Z"},
      {1785326400042, "2026-07-29T12:00:00.042Z"},
      {static_cast<UnixMillis>(k_max) * 1000 + 999, "292277026596-12-04T15:30:07.999Z"},
      {past_max, "292277026596-12-04T15:30:07.123Z"},
      {~UnixMillis{0}, "292277026596-12-04T15:30:07.455Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_utc_millis(c.millis), c.text);
  }
}

}  // namespace
}  // namespace tallyforge::support
