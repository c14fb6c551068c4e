#include "core/support/text/trim.hpp"

#include <gtest/gtest.h>

namespace tallyforge::support {
namespace {

TEST(TrimWhiteSpace, TrimsUnicodeWhiteSpaceAtBothEnds) {
  struct Row {
    std::string_view input;
    std::string_view trimmed;
  };
  const Row rows[] = {
      {"  key \t", "key"},
      {"\u00a0\u3000key\u2029", "key"},
      {"a b", "a b"},
      {" \r\n\v\f", ""},
      {"", ""},
      {"\xff key \xff", "\xff key \xff"},  // invalid bytes are never blank
      {"\u200bkey", "\u200bkey"},          // a zero-width space is not White_Space
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(trim_white_space(row.input), row.trimmed);
  }
}

}  // namespace
}  // namespace tallyforge::support
