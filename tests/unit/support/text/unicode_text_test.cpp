/*
 * Checks trimming, lower-casing and character classes on UTF-8 text beyond ASCII, including bytes
 * that are not valid UTF-8.
 */
#include "core/support/text/unicode_text.hpp"

#include <gtest/gtest.h>

#include "core/support/text/trim.hpp"

namespace tallyforge::support {
namespace {

TEST(UnicodeText, TrimsWhiteSpaceByProperty) {
  EXPECT_EQ(trim_white_space(" \t\r\n x y \v\f"), "x y");
  EXPECT_EQ(trim_white_space("\xC2\xA0\xE3\x80\x80word\xE2\x80\xA8"),
            "word");                                                    // U+00A0, U+3000, U+2028
  EXPECT_EQ(trim_white_space("\xE2\x80\x8Bword"), "\xE2\x80\x8Bword");  // U+200B is no white space
  EXPECT_EQ(trim_white_space("word \xA0"), "word \xA0");                // a stray byte is not NBSP
  // The bytes C2 85 are U+0085, a control character that has the White_Space property.
  EXPECT_TRUE(is_blank(" \xC2\x85 "));
  EXPECT_FALSE(is_blank(" . "));
}

TEST(UnicodeText, LowerCasesFully) {
  EXPECT_EQ(lower_case_full("Rate LIMIT"), "rate limit");
  // The literal is split because "B" is a hex digit and would extend the escape before it.
  EXPECT_EQ(lower_case_full("\xC3\x9C"
                            "BER"),
            "\xC3\xBC"
            "ber");                                     // Ü
  EXPECT_EQ(lower_case_full("\xC4\xB0"), "i\xCC\x87");  // İ becomes two characters
  EXPECT_EQ(lower_case_full("A\xFF"
                            "B"),
            "a\xEF\xBF\xBD"
            "b");  // invalid bytes read as U+FFFD
}

TEST(UnicodeText, AlphanumericCharacters) {
  // Numeric characters count beyond decimal digits: U+0663 is an Arabic-Indic digit, U+2167 a
  // Roman numeral and U+00B2 a superscript.
  for (char32_t c : {U'a', U'Z', U'7', U'\u00E9', U'\u0663', U'\u2167', U'\u00B2', U'\u4E2D'}) {
    EXPECT_TRUE(is_alphanumeric(c)) << static_cast<std::uint32_t>(c);
  }
  // U+FFFD must be refused here, since invalid bytes decode to it and would otherwise pass as part
  // of a word.
  for (char32_t c : {U' ', U'-', U'_', U'.', U'\u00B7', U'\uFFFD'}) {
    EXPECT_FALSE(is_alphanumeric(c)) << static_cast<std::uint32_t>(c);
  }
}

}  // namespace
}  // namespace tallyforge::support
