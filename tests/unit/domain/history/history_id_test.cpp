/*
 * Runs parse_history_id over a table of texts. Refused texts must give an empty optional, and
 * accepted ones must come back from fmt_history_id in lower case, whatever case they were written
 * in.
 */
#include "core/domain/history/history_id.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tallyforge::domain {
namespace {

// The version is the first digit of the third group, and the variant is the leading bits of the
// fourth group. In 7d8e-9f01 the version is 7 and the 9 is binary 1001, whose leading 10 is the
// RFC 4122 variant. A c is 1100 and a 1 is 0001, so both are refused there.
TEST(HistoryId, AcceptsOnlyTheHyphenatedFormOfAVersionedRfc4122Uuid) {
  struct Case {
    std::string text;
    std::optional<std::string> shown;  // nothing: refused
  };
  const std::vector<Case> cases = {
      {"0190f3a4-5b6c-7d8e-9f01-23456789abcd", "0190f3a4-5b6c-7d8e-9f01-23456789abcd"},
      {"0190F3A4-5B6C-7D8E-9F01-23456789ABCD", "0190f3a4-5b6c-7d8e-9f01-23456789abcd"},
      {"f47ac10b-58cc-4372-a567-0e02b2c3d479", "f47ac10b-58cc-4372-a567-0e02b2c3d479"},
      {"{0190f3a4-5b6c-7d8e-9f01-23456789abcd}", std::nullopt},
      {"urn:uuid:0190f3a4-5b6c-7d8e-9f01-23456789abcd", std::nullopt},
      {"0190f3a45b6c7d8e9f0123456789abcd", std::nullopt},
      {"00000000-0000-0000-0000-000000000000", std::nullopt},  // nil: version 0
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", std::nullopt},  // max: version 15
      {"0190f3a4-5b6c-7d8e-cf01-23456789abcd", std::nullopt},  // variant 11
      {"0190f3a4-5b6c-7d8e-1f01-23456789abcd", std::nullopt},  // variant 0
      {"0190f3a4-5b6c-9d8e-9f01-23456789abcd", std::nullopt},  // version 9
      {" 0190f3a4-5b6c-7d8e-9f01-23456789abcd", std::nullopt},
      {"0190f3a4-5b6c-7d8e-9f01-23456789abcg", std::nullopt},
      {"0190f3a-45b6c-7d8e-9f01-23456789abcd", std::nullopt},
      {"0190f3a4-5b6c-7d8e-9f01+23456789abcd", std::nullopt},
      {"0190f3a4-5b6c-7d8e-9f01-23456789abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<HistoryId> id = parse_history_id(c.text);
    // Stops at a mismatch, so below it an id that was read has an expected text to compare with.
    ASSERT_EQ(id.has_value(), c.shown.has_value());
    if (id) {
      EXPECT_EQ(fmt_history_id(*id), *c.shown);
    }
  }
}

}  // namespace
}  // namespace tallyforge::domain
