/*
 * Checks how values are prepared for messages: long ones are cut with a note of their size, and
 * literals are quoted with controls escaped. The limit counts characters, whereas the note counts
 * bytes.
 */
#include "core/support/text/quoted_value.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  // One character past the limit forces a cut. The note gives the size before cutting: 300 * 2 + 1
  // = 601 bytes.
  EXPECT_EQ(cut_quoted_value(wide + "x"), wide + "\u2026 (601 bytes)");
}

TEST(QuotedLiteral, EscapesQuotesBackslashesAndControlsAndKeepsTheRest) {
  struct Case {
    std::string text;
    NulEscape nul;
    std::string quoted;
  };
  // An invalid byte comes out as U+FFFD, and the NUL mode changes only how a zero byte is written.
  // Literals are split before a "b" because a hex escape would otherwise take it in as another
  // digit.
  const std::vector<Case> cases = {
      {"", NulEscape::hex, R"("")"},
      {"a\"b\\c", NulEscape::hex, R"("a\"b\\c")"},
      {"\n\r\t", NulEscape::hex, R"("\n\r\t")"},
      // C0, DEL and C1 controls; the C1 ones are two-byte characters.
      {"\x01\x1b\x1f\x7f\xC2\x85\xC2\x9f", NulEscape::hex,
       R"("\u{1}\u{1b}\u{1f}\u{7f}\u{85}\u{9f}")"},
      {"caf\xC3\xA9 \xC2\xA0'", NulEscape::hex, "\"caf\xC3\xA9 \xC2\xA0'\""},
      {"a\xFF"
       "b",
       NulEscape::hex,
       "\"a\xEF\xBF\xBD"
       "b\""},
      {std::string("a\0\x01", 3), NulEscape::hex, R"("a\u{0}\u{1}")"},
      {std::string("a\0\x01", 3), NulEscape::backslash_zero, R"("a\0\u{1}")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(quoted_literal(c.text, c.nul), c.quoted);
  }
}

}  // namespace
}  // namespace tallyforge::support
