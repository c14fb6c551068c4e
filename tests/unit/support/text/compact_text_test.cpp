/*
 * Checks a text value that is either absent or holds bytes, stored inline when short and on the
 * heap when long. The first test takes texts of several lengths through construction, copy, move
 * and assignment; the second keeps absent and empty apart in comparisons and conversions.
 */
#include "core/support/text/compact_text.hpp"

#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace tallyforge::support {
namespace {

TEST(CompactText, KeepsEveryLengthAroundTheInlineLimit) {
  // Fifteen bytes fit inside the value, sixteen take a heap block; a zero
  // byte is text like any other.
  const std::string texts[] = {"",
                               "a",
                               std::string("nul\0inside", 10),
                               std::string(15, 'x'),
                               std::string(16, 'y'),
                               std::string(1000, 'z')};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.size());
    CompactText value(text);
    EXPECT_TRUE(value.has_value());
    EXPECT_EQ(value.view(), text);
    EXPECT_EQ(value, text);
    EXPECT_EQ(value.optional(), std::optional<std::string>(text));

    CompactText copy = value;
    EXPECT_EQ(copy, value);
    CompactText moved = std::move(copy);
    EXPECT_EQ(moved.view(), text);
    EXPECT_FALSE(copy.has_value());  // a moved-from text is absent

    // The target starts with a heap block, so assigning a short text also covers the change from
    // heap to inline storage.
    CompactText assigned("something else entirely, long enough for the heap");
    assigned = value;
    EXPECT_EQ(assigned, value);
    assigned = std::move(moved);
    EXPECT_EQ(assigned.view(), text);
    assigned = assigned;  // self-assignment keeps the text
    EXPECT_EQ(assigned.view(), text);
  }
}

TEST(CompactText, AbsentDiffersFromEmpty) {
  const CompactText absent;
  const CompactText empty("");
  EXPECT_FALSE(absent.has_value());
  EXPECT_TRUE(empty.has_value());
  EXPECT_NE(absent, empty);
  EXPECT_EQ(absent, std::nullopt);
  EXPECT_NE(empty, std::nullopt);
  EXPECT_NE(absent, "");
  EXPECT_EQ(empty, "");
  // An empty optional turns into the absent value, while an optional holding "" turns into a
  // present, empty text.
  EXPECT_EQ(CompactText(std::optional<std::string>()), absent);
  EXPECT_EQ(CompactText(std::optional<std::string>("")), empty);
  EXPECT_EQ(absent, std::optional<std::string>());
  EXPECT_NE(CompactText("a"), CompactText("b"));
  // Both texts live on the heap and share their first sixteen bytes, so only the length tells them
  // apart.
  EXPECT_NE(CompactText(std::string(16, 'a')), CompactText(std::string(17, 'a')));

  CompactText reset(std::string(40, 'r'));
  reset.reset();
  EXPECT_EQ(reset, absent);
}

}  // namespace
}  // namespace tallyforge::support
