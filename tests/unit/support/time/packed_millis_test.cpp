/*
 * Checks that the packed optional time gives back its value and keeps it apart from having none.
 */
#include "core/support/time/packed_millis.hpp"

#include <optional>

#include <gtest/gtest.h>

namespace tallyforge::support {
namespace {

TEST(PackedMillis, KeepsTheWholeRangeApartFromNoValue) {
  // The values straddle the 64-bit edge and end with all bits set, which must still count as a
  // value.
  const UnixMillis values[] = {0, 1, UnixMillis{UINT64_MAX} + 1, ~UnixMillis{0}};
  for (UnixMillis value : values) {
    SCOPED_TRACE(static_cast<double>(value));
    const PackedMillis packed(value);
    EXPECT_TRUE(packed.has_value());
    EXPECT_EQ(*packed, value);
    EXPECT_EQ(std::optional<UnixMillis>(packed), std::optional<UnixMillis>(value));
    EXPECT_NE(packed, PackedMillis());
  }
  EXPECT_EQ(PackedMillis(std::optional<UnixMillis>()), std::nullopt);
  EXPECT_EQ(PackedMillis().value_or(7), 7U);
}

}  // namespace
}  // namespace tallyforge::support
