// The standard reading of unsigned integers that every numeric option uses,
// and the report of a lookup the grammar tables do not declare.
#include "app/cli/parser.hpp"

#include <gtest/gtest.h>

namespace tallyforge::app {
namespace {

TEST(ParseUnsigned, ReadsDigitsWithinTheTypeLimit) {
  struct Row {
    std::string_view text;
    std::uint64_t max;
    std::expected<std::uint64_t, std::string> want;
  };
  const std::string empty = "cannot parse integer from empty string";
  const std::string digit = "invalid digit found in string";
  const std::string large = "number too large to fit in target type";
  const std::vector<Row> rows = {
      {"0", UINT32_MAX, 0},
      {"+3", UINT32_MAX, 3},
      {"007", UINT32_MAX, 7},
      {"4294967295", UINT32_MAX, 4294967295u},
      {"4294967296", UINT32_MAX, std::unexpected(large)},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::unexpected(large)},
      // Digits are read in order, so an overflow before a bad character wins.
      {"99999999999999999999x", UINT64_MAX, std::unexpected(large)},
      {"", UINT64_MAX, std::unexpected(empty)},
      {"+", UINT64_MAX, std::unexpected(digit)},
      {"++1", UINT64_MAX, std::unexpected(digit)},
      {"-3", UINT64_MAX, std::unexpected(digit)},
      {" 1", UINT64_MAX, std::unexpected(digit)},
      {"1_000", UINT64_MAX, std::unexpected(digit)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_unsigned(row.text, row.max), row.want);
  }
}

// Asking for an undeclared id is a bug in a command's code, reported as every
// broken invariant is: one fixed line with the file and line, then an abort.
TEST(ArgMatchesDeathTest, AnUndeclaredIdIsABrokenInvariant) {
  const CommandSpec command{.name = "probe"};
  const ArgMatches matches(command);
  EXPECT_DEATH(static_cast<void>(matches.given("nope")),
               "tallyforge: internal error: `probe` declares no argument `nope` "
               "\\([^ ]*app/cli/parser\\.cpp:[0-9]+\\)\n");
}

}  // namespace
}  // namespace tallyforge::app
