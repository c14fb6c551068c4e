/*
 * Checks a time kept compactly that must still read back as the exact text it came from. Texts,
 * millisecond instants and the absent state are compared with each other through equality and
 * text().
 */
#include "core/support/time/utc_millis_text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tallyforge::support {
namespace {

TEST(UtcMillisText, GivesBackEveryTextUnchanged) {
  // Canonical instants are kept as numbers; everything else as text. Either
  // way the text that came in is the text that goes out.
  const char* texts[] = {
      "2026-07-29T12:00:00.000Z",
      "1970-01-01T00:00:00.000Z",
      "9999-12-31T23:59:59.999Z",
      "2024-02-29T23:59:59.999Z",
      "2026-02-31T00:00:00.000Z",
      "1969-12-31T23:59:59.999Z",
      "2026-07-29T12:00:00Z",
      "2026-07-29t12:00:00.000z",
      "12026-07-29T12:00:00.000Z",
      "not a time",
      "",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const UtcMillisText time(text);
    EXPECT_TRUE(time.has_value());
    EXPECT_EQ(time.text(), text);
    const UtcMillisText copy = time;
    EXPECT_EQ(copy, time);
    EXPECT_EQ(copy, std::string(text));
  }
  // 2026 is no leap year, so a February 31 carried over into the next month would land on March 3.
  // The two must stay different.
  EXPECT_NE(UtcMillisText("2026-02-31T00:00:00.000Z"), UtcMillisText("2026-03-03T00:00:00.000Z"));
}

TEST(UtcMillisText, AnInstantEqualsItsText) {
  // The instants include the last millisecond of year 9999 and the one after it, where the year
  // grows to five digits.
  const UnixMillis instants[] = {0, 1785326400123, 253402300799999, 253402300800000,
                                 UnixMillis{1} << 100};
  for (UnixMillis millis : instants) {
    SCOPED_TRACE(static_cast<double>(millis));
    const UtcMillisText time = UtcMillisText::from_millis(millis);
    EXPECT_EQ(time.text(), format_utc_millis(millis));
    EXPECT_EQ(time, UtcMillisText(format_utc_millis(millis)));
  }
}

TEST(UtcMillisText, EmptyMeansNoTime) {
  UtcMillisText time("2026-07-29T12:00:00.000Z");
  time.reset();
  EXPECT_FALSE(time.has_value());
  EXPECT_EQ(time, std::nullopt);
  EXPECT_EQ(time, UtcMillisText(std::optional<std::string>()));
  // A present but empty text is still a value, so it differs from the reset time.
  EXPECT_NE(time, UtcMillisText(""));
}

}  // namespace
}  // namespace tallyforge::support
