/*
 * Checks that a harness variant name is returned unchanged when it fits the naming rule and
 * otherwise refused with a message that quotes both.
 */
#include "core/domain/config_checks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallyforge::domain {
namespace {

TEST(CheckVariantName, AcceptsNamesOfTheRule) {
  // One leading character plus 63 more gives 64, the greatest length allowed.
  const std::string longest = "a" + std::string(63, '_');
  for (const std::string& name : std::vector<std::string>{"fast", "9", "A-b_c", "0-", longest}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(check_variant_name(name), name);
  }
}

TEST(CheckVariantName, RefusesWithTheRuleInTheMessage) {
  // 65 characters is one too many. The other names break the rule by being empty, by their first
  // character, or by a character outside the set, including a two-byte UTF-8 letter.
  const std::string too_long = std::string(65, 'a');
  for (const std::string& name : std::vector<std::string>{"", "-fast", "_x", "fa st", "a:b",
                                                          "caf\xc3\xa9", "a.b", too_long}) {
    SCOPED_TRACE(name);
    const auto checked = check_variant_name(name);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), "invalid harness variant name `" + name +
                                   "`; expected [A-Za-z0-9][A-Za-z0-9_-]{0,63}");
  }
}

}  // namespace
}  // namespace tallyforge::domain
