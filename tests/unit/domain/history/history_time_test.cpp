/*
 * Checks conversions between text and UTC time: calendar dates to day counts from 1970-01-01 and
 * back, instants to one normalized spelling in whole seconds, and segment file names to a kind
 * plus a day. Table-driven tests send accepted and refused spellings through one loop and assert
 * which outcome came back before reading the value or the error. Many expected days come from
 * days_from_civil, so the literal counts 0, -1 and 11017 anchor the date table independently of
 * it.
 */
#include "core/domain/history/history_time.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace tallyforge::domain {
namespace {

// Every refused date gives this same message, whether the shape, the year range or the calendar
// day is at fault.
const std::string k_date_error =
    "must be a calendar date spelled YYYY-MM-DD (UTC), with a year from 1000 to 9999";

// The argument is the text as displayed, which differs from the raw input once control characters
// or invalid bytes have been replaced.
std::string instant_error_text(const std::string& shown) {
  return "must be an RFC 3339 UTC instant (`2026-07-29T12:00:00Z`), got `" + shown + "`";
}

// Builds a date without going through the parser, so tests can also reach years the parser
// refuses, such as 5 and 12345.
UtcDate date_of(std::int64_t year, std::uint32_t month, std::uint32_t day) {
  return UtcDate{days_from_civil(year, month, day)};
}

TEST(HistoryTime, ParsesStrictCalendarDates) {
  struct Case {
    const char* text;
    // No value means the text must be refused.
    std::optional<std::int64_t> days;
  };
  // The leap-year rows separate the century rules: 2000 divides by 400 and has a February 29,
  // while 1900 divides by 100 only and has none. The literal 11017 is 10957 days up to 2000-01-01
  // plus 31 for January and 29 for February.
  const std::vector<Case> cases = {
      {"1970-01-01", 0},
      {"1969-12-31", -1},
      {"2000-03-01", 11017},
      {"2024-02-29", days_from_civil(2024, 2, 29)},
      {"2000-02-29", days_from_civil(2000, 2, 29)},
      {"1000-01-01", days_from_civil(1000, 1, 1)},
      {"9999-12-31", days_from_civil(9999, 12, 31)},
      {"2026-11-30", days_from_civil(2026, 11, 30)},
      {"2023-02-29", std::nullopt},
      {"1900-02-29", std::nullopt},
      {"0999-12-31", std::nullopt},
      {"2026-7-29", std::nullopt},
      {"2026-07-29 ", std::nullopt},
      {"2026/07/29", std::nullopt},
      {"2026-00-10", std::nullopt},
      {"2026-13-01", std::nullopt},
      {"2026-04-31", std::nullopt},
      {"2026-07-00", std::nullopt},
      {"2026-07-32", std::nullopt},
      {"+026-07-29", std::nullopt},
      {"2026-07-2x", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::expected<UtcDate, UtcDateError> date = parse_utc_date(c.text);
    if (c.days) {
      ASSERT_TRUE(date.has_value());
      EXPECT_EQ(date->days, *c.days);
      // Formatting the parsed day must give back the exact input, which shows that an accepted
      // date has just one spelling.
      EXPECT_EQ(fmt_utc_date(*date), c.text);
    } else {
      ASSERT_FALSE(date.has_value());
      EXPECT_EQ(date.error().message(), k_date_error);
    }
  }
}

// The formatter is wider than the parser: it pads years to four digits, lets longer years grow,
// and writes a minus sign for negative ones, although parse_utc_date takes only 1000 to 9999.
TEST(HistoryTime, FormatsAnyDayCount) {
  EXPECT_EQ(fmt_utc_date(UtcDate{0}), "1970-01-01");
  EXPECT_EQ(fmt_utc_date(UtcDate{-1}), "1969-12-31");
  EXPECT_EQ(fmt_utc_date(date_of(5, 6, 7)), "0005-06-07");
  EXPECT_EQ(fmt_utc_date(date_of(12345, 1, 2)), "12345-01-02");
  // Day counts whose seconds leave the 64-bit range are written at its limits.
  EXPECT_EQ(fmt_utc_date(UtcDate{std::numeric_limits<std::int64_t>::max()}), "292277026596-12-04");
  EXPECT_EQ(fmt_utc_date(UtcDate{std::numeric_limits<std::int64_t>::min()}), "-292277022657-01-27");
}

// Whatever follows the tenth byte is ignored, even garbage, but those ten bytes must pass the
// strict date rules. In the last case the tenth byte is the first half of a two-byte character, so
// the cut falls inside it and the result must be no date.
TEST(HistoryTime, InstantDateReadsTheFirstTenBytes) {
  EXPECT_EQ(instant_date("2026-07-29T12:00:00Z"), date_of(2026, 7, 29));
  EXPECT_EQ(instant_date("2026-07-29"), date_of(2026, 7, 29));
  EXPECT_EQ(instant_date("2026-07-29garbage"), date_of(2026, 7, 29));
  EXPECT_EQ(instant_date("0999-01-01T00:00:00Z"), std::nullopt);
  EXPECT_EQ(instant_date("2026-07-2"), std::nullopt);
  EXPECT_EQ(instant_date("2026-07-2\xC3\xA9"), std::nullopt);
}

TEST(HistoryTime, ReadsUtcInstantsOnly) {
  struct Case {
    std::string text;
    std::string normalized;  // empty: refused
  };
  // Accepted forms may use a lower-case t or z, a space as separator, or a zero offset, and all
  // normalize to T and Z. Fractions are dropped rather than rounded, and the leap second 23:59:60
  // becomes 23:59:59. A nonzero offset is refused, not converted.
  const std::vector<Case> cases = {
      {"2026-07-29T12:00:00Z", "2026-07-29T12:00:00Z"},
      {"2026-07-29t12:00:00.123456789z", "2026-07-29T12:00:00Z"},
      {"2026-07-29 12:00:00+00:00", "2026-07-29T12:00:00Z"},
      {"2026-07-29T12:00:00-00", "2026-07-29T12:00:00Z"},
      {"2026-07-29T12:00:00.5+0000", "2026-07-29T12:00:00Z"},
      {"2026-06-30T23:59:60Z", "2026-06-30T23:59:59Z"},
      {"2026-07-29T12:00:00+01:00", ""},
      {"2026-07-29T12:00:00", ""},
      {"2026-07-29T12:00:00.Z", ""},
      {"2026-07-29T12:00Z", ""},
      {"2026-02-30T12:00:00Z", ""},
      {"2026-07-29T12:00:00Z ", ""},
      {"2026-07-29T12:00:00UTC", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::expected<std::string, UtcInstantError> instant = parse_utc_instant(c.text);
    if (!c.normalized.empty()) {
      ASSERT_TRUE(instant.has_value());
      EXPECT_EQ(*instant, c.normalized);
    } else {
      ASSERT_FALSE(instant.has_value());
      EXPECT_EQ(fmt_instant_error(instant.error()), instant_error_text(c.text));
    }
  }
}

TEST(HistoryTime, InstantErrorShowsTheInputOnOneLine) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  // The escape byte and the line feed each become one space, while an invalid byte becomes U+FFFD.
  // In the third row 18 bytes precede the two-byte character, so cutting the text after byte 19
  // would split it; it must be shown whole.
  const std::vector<Case> cases = {
      {"line feed", "2026-07-29\n12:00:00Z", "2026-07-29 12:00:00Z"},
      {"escape", "\x1b[2J2026-07-29T12:00:00", " [2J2026-07-29T12:00:00"},
      {"character across byte 19", "2026-07-29T12:00:0\xC3\xA9Z", "2026-07-29T12:00:0\xC3\xA9Z"},
      {"invalid UTF-8", "2026-07-29T12:00:00\xFF", "2026-07-29T12:00:00\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::expected<std::string, UtcInstantError> instant = parse_utc_instant(c.text);
    ASSERT_FALSE(instant.has_value());
    EXPECT_EQ(instant.error().message(), instant_error_text(c.shown));
  }
}

TEST(HistoryTime, CompactSecond) {
  EXPECT_EQ(format_utc_compact(0), "19700101T000000Z");
  EXPECT_EQ(format_utc_compact(-1), "19691231T235959Z");
  // The base is 2026-07-29T12:00:00Z, and 3723 seconds are 1 h 2 min 3 s, hence 13:02:03.
  EXPECT_EQ(format_utc_compact(1785326400 + 3723), "20260729T130203Z");
}

TEST(HistoryTime, SegmentNamesRoundTrip) {
  EXPECT_EQ(segment_name(SegmentKind::runs, date_of(2026, 7, 29)), "runs-2026-07-29.ndjson");
  EXPECT_EQ(segment_name(SegmentKind::events, date_of(2026, 7, 29)), "events-2026-07-29.ndjson");
  const std::int64_t first = days_from_civil(1000, 1, 1);
  const std::int64_t last = days_from_civil(9999, 12, 31);
  // Both ends are listed explicitly because a stride of 13 days need not land on the last one. The
  // stride keeps the loop short while still visiting many month and year boundaries.
  std::vector<std::int64_t> days = {first, last};
  for (std::int64_t day = first; day <= last; day += 13) days.push_back(day);
  for (std::int64_t day : days) {
    for (SegmentKind kind : {SegmentKind::runs, SegmentKind::events}) {
      SegmentKey key{kind, UtcDate{day}};
      ASSERT_EQ(parse_segment_name(segment_name(key)), key) << segment_name(key);
    }
  }
}

// Each name misses the pattern in some way, for example by suffix, letter case, prefix or an
// impossible date, and must give no key rather than a near match.
TEST(HistoryTime, OtherFileNamesAreNoSegments) {
  for (const char* name :
       {"runs-2026-07-29.ndjson.tmp", "runs-2026-07-29.jsonl", "runs-26-07-29.ndjson",
        "run-2026-07-29.ndjson", "events-2026-02-30.ndjson", "runs-0999-12-31.ndjson",
        "Runs-2026-07-29.ndjson", "runs-2026-07-29ndjson", ".ndjson", "a.ndjson", "",
        "events-runs-2026-07-29.ndjson", "runs-events-2026-07-29.ndjson"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(parse_segment_name(name), std::nullopt);
  }
}

TEST(HistoryTime, SegmentsSortByFileName) {
  std::vector<SegmentKey> keys = {
      {SegmentKind::runs, date_of(2026, 7, 28)},
      {SegmentKind::events, date_of(2026, 7, 29)},
      {SegmentKind::runs, date_of(2026, 7, 27)},
      {SegmentKind::events, date_of(2026, 7, 28)},
  };
  // The comparison must agree with plain file name order, so all events segments precede the runs
  // segments, even an events day later than a runs day.
  std::stable_sort(keys.begin(), keys.end(), segment_key_less);
  std::vector<std::string> names;
  for (const SegmentKey& key : keys) names.push_back(segment_name(key));
  EXPECT_EQ(names, (std::vector<std::string>{"events-2026-07-28.ndjson", "events-2026-07-29.ndjson",
                                             "runs-2026-07-27.ndjson", "runs-2026-07-28.ndjson"}));
}

}  // namespace
}  // namespace tallyforge::domain
