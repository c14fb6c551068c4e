#include "core/support/text/quoted_value.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tallyforge::support {
namespace {

TEST(CutQuotedValue, KeepsShortValuesAndCutsLongOnesOnACharacterWithTheirLength) {
  const std::string at_limit(k_quoted_value_limit, 'k');
  EXPECT_EQ(cut_quoted_value(at_limit), at_limit);
  EXPECT_EQ(cut_quoted_value(""), "");
  // 300 two-byte characters are 600 bytes but still only 300 characters.
  std::string wide;
  for (std::size_t i = 0; i < k_quoted_value_limit; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(cut_quoted_value(wide), wide);

  EXPECT_EQ(cut_quoted_value(std::string(10 * 1024 * 1024, 'k')),
            at_limit + "\u2026 (10485760 bytes)");
  EXPECT_EQ(cut_quoted_value(wide + "x"), wide + "\u2026 (601 bytes)");
}

}  // namespace
}  // namespace tallyforge::support
