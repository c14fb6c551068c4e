/*
 * Checks reading, normalizing and strict validation of timestamps. The general parser takes
 * several spellings of separator, zone and fraction and yields UTC seconds plus milliseconds;
 * normalizing writes whole seconds back in one form. The millisecond check is much narrower and
 * returns the accepted text itself. Refused input gives an empty optional throughout.
 */
#include "core/support/time/timestamp.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tallyforge::support {
namespace {

constexpr std::int64_t k_noon = 1785326400;  // 2026-07-29T12:00:00Z

TEST(Timestamp, ReadsTheAcceptedSpellings) {
  struct Case {
    const char* text;
    std::int64_t seconds;
    std::uint32_t millis;
  };
  // The zone offset is subtracted to reach UTC: noon at +02:00 is 10:00Z, 7200 seconds earlier,
  // and noon at -05:30 is 19800 seconds later. Fractions are cut after three digits, not rounded,
  // so .999999 gives 999. A leap second reads as the second before it. An offset may carry the
  // instant outside years 0 to 9999.
  const std::vector<Case> cases = {
      {"2026-07-29T12:00:00Z", k_noon, 0},
      {"2026-07-29 12:00:00+02:00", k_noon - 7200, 0},
      {"2026-07-29t12:00:00+0200", k_noon - 7200, 0},
      {"2026-07-29T12:00:00+02", k_noon - 7200, 0},
      {"2026-07-29T12:00:00-05:30", k_noon + 19800, 0},
      {"2026-07-29T12:00:00-00", k_noon, 0},
      {"2026-07-29T12:00:00.5z", k_noon, 500},
      {"2026-07-29T12:00:00.05Z", k_noon, 50},
      {"2026-07-29T12:00:00.999999Z", k_noon, 999},
      {"2026-07-29T12:00:00.123456789012345678901234567890+01:00", k_noon - 3600, 123},
      {"2016-12-31T23:59:60Z", 1483228799, 0},
      {"2016-12-31T23:59:59Z", 1483228799, 0},
      {"2024-02-29T00:00:00Z", 1709164800, 0},
      {"2000-02-29T00:00:00Z", 951782400, 0},
      {"0000-01-01T00:00:00Z", -62167219200, 0},
      {"9999-12-31T23:59:59Z", 253402300799, 0},
      {"9999-12-31T23:30:00-01:00", 253402302600, 0},
      {"0000-01-01T00:00:00+23:59", -62167219200 - 86340, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<Timestamp> parsed = parse_timestamp(c.text);
    // Stops the test here on a refusal, because the next line dereferences the result.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, (Timestamp{c.seconds, c.millis}));
  }
}

TEST(Timestamp, RefusesTextOffTheGrammar) {
  // Each text breaks a single rule where possible: length, zone, separators, digits or field
  // range. The calendar is checked as well, so February 29 is refused in 2023 and in 2100, a
  // century year that is no leap year.
  const std::vector<std::string> cases = {
      "",
      "2026-07-29T12:00Z",      // shorter than 19 bytes
      "2026-07-29T12:00:00",    // no zone
      "2026-07-29T12:00:00.5",  // no zone after the fraction
      "2026-07-29T12:00:00.Z",  // "." without a digit
      "2026-07-29T12:00:00 Z",  // blank before the zone
      "2026-07-29T12:00:00Z ",  // blank after it
      "2026-07-29T12:00:00ZZ",
      "2026-07-29T12:00:00UTC",
      "2026-07-29T12:00:00+2",
      "2026-07-29T12:00:00+02:0",
      "2026-07-29T12:00:00+24",
      "2026-07-29T12:00:00+02:60",
      "2026-07-29T12:00:00+02:00Z",
      "26-07-29T12:00:00Z",
      "2026-7-29T12:00:00Z",
      "2026/07/29T12:00:00Z",
      "2026-07-29X12:00:00Z",
      "2026-07-29T12.00:00Z",
      "\xEF\xBC\x92"
      "026-07-29T12:00:00Z",  // a full-width digit
      "2026-00-29T12:00:00Z",
      "2026-13-29T12:00:00Z",
      "2026-07-00T12:00:00Z",
      "2026-07-32T12:00:00Z",
      "2023-02-29T12:00:00Z",
      "2026-04-31T12:00:00Z",
      "2026-02-30T12:00:00Z",
      "2100-02-29T12:00:00Z",
      "2026-07-29T24:00:00Z",
      "2026-07-29T12:60:00Z",
      "2026-07-29T12:00:61Z",
      "+026-07-29T12:00:00Z",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_timestamp(text).has_value());
  }
}

TEST(Timestamp, ZoneDesignators) {
  struct Case {
    const char* zone;
    std::optional<std::int32_t> offset;
  };
  // Offsets are in seconds, with the sign covering hours and minutes together: -23:59 is -(23 *
  // 3600 + 59 * 60) = -86340. The whole text must be the zone, so blanks on either side are
  // refused.
  const std::vector<Case> cases = {
      {"Z", 0},
      {"z", 0},
      {"+00", 0},
      {"-0000", 0},
      {"+02", 7200},
      {"-05:30", -19800},
      {"+2359", 86340},
      {"-23:59", -86340},
      {"", std::nullopt},
      {"UTC", std::nullopt},
      {"+2", std::nullopt},
      {"+02:0", std::nullopt},
      {"+02:00 ", std::nullopt},
      {" +02:00", std::nullopt},
      {"+24", std::nullopt},
      {"+00:60", std::nullopt},
      {"+02-00", std::nullopt},
      {"02:00", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    EXPECT_EQ(parse_utc_offset(c.zone), c.offset);
  }
}

TEST(Timestamp, NormalizesToWholeSecondsUtc) {
  EXPECT_EQ(normalize_timestamp("2026-07-29T12:00:00Z"), "2026-07-29T12:00:00Z");
  EXPECT_EQ(normalize_timestamp("2026-07-29 12:00:00+02:00"), "2026-07-29T10:00:00Z");
  EXPECT_EQ(normalize_timestamp("2026-07-29t12:00:00.999z"), "2026-07-29T12:00:00Z");
  // Half past eleven at -01:00 is half past midnight UTC on the next day, which here needs a
  // five-digit year.
  EXPECT_EQ(normalize_timestamp("9999-12-31T23:30:00-01:00"), "10000-01-01T00:30:00Z");
  EXPECT_EQ(normalize_timestamp("2026-07-29T12:00:00"), std::nullopt);
}

TEST(Timestamp, MillisecondFormIsCheckedStrictly) {
  // A leap second is accepted and comes back as written, with its 60 seconds, unlike in the
  // general parser.
  const std::vector<std::string> accepted = {
      "2024-02-29T23:59:59.999Z",
      "2024-06-30T23:59:60.000Z",
      "0000-01-01T00:00:00.000Z",
  };
  for (const std::string& text : accepted) {
    SCOPED_TRACE(text);
    EXPECT_EQ(validate_utc_millis(text), text);
  }
  // Some of these have the right length of 24 bytes, such as the one ending in "00Z+" and the one
  // starting with "+", so a length check alone would let them through.
  const std::vector<std::string> refused = {
      "2023-02-29T00:00:00.000Z",   "2024-13-01T00:00:00.000Z",  "2024-01-01T24:00:00.000Z",
      "2024-01-01t00:00:00.000Z",   "2024-01-01T00:00:00.000z",  "2024-01-01 00:00:00.000Z",
      "2024-01-01T00:00:00Z",       "2024-01-01T00:00:00.0000Z", "2024-01-01T00:00:00.00Z+",
      "2024-01-01T00:00:00+00:00Z", "+024-01-01T00:00:00.000Z",
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_EQ(validate_utc_millis(text), std::nullopt);
  }
}

}  // namespace
}  // namespace tallyforge::support
