/*
 * Checks the UTF-8 layer: lossy decoding, validation, counting, iteration, encoding, truncation
 * and white space. The functions must share one idea of a character: a valid sequence, or a
 * maximal invalid subpart that reads as a single U+FFFD. Tables pin that idea down case by case,
 * and a randomized test then compares the functions with each other on the same bytes.
 */
#include "core/support/text/utf8.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace tallyforge::support {
namespace {

// The UTF-8 bytes of U+FFFD, which stand in the expected text for each invalid subpart.
const std::string k_fffd = "\xEF\xBF\xBD";

std::string repeat(const std::string& text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidSubpart) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string decoded;
    std::size_t code_points;
  };
  // A cut-off but so far well-formed sequence is one subpart, so E2 82 gives one replacement. In
  // E0 80 AF the second byte is already outside the range allowed after E0, so each of the three
  // bytes is replaced on its own.
  const std::vector<Case> cases = {
      {"empty", "", "", 0},
      {"valid text is kept", "h\xC3\xA9llo \xE2\x82\xAC\xF0\x9D\x84\x9E",
       "h\xC3\xA9llo \xE2\x82\xAC\xF0\x9D\x84\x9E", 8},
      {"largest scalar value", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", 1},
      {"nul byte is a character", std::string("a\0b", 3), std::string("a\0b", 3), 3},
      {"truncated two-byte at end", "a\xC3", "a" + k_fffd, 2},
      {"truncated three-byte is one subpart", "\xE2\x82", k_fffd, 1},
      {"truncated three-byte before ascii",
       "\xE2\x82"
       "A",
       k_fffd + "A", 2},
      {"truncated four-byte is one subpart", "\xF0\x9D\x84", k_fffd, 1},
      {"overlong two-byte", "\xC0\xAF", k_fffd + k_fffd, 2},
      {"overlong three-byte", "\xE0\x80\xAF", k_fffd + k_fffd + k_fffd, 3},
      {"overlong four-byte", "\xF0\x80\x80\xAF", repeat(k_fffd, 4), 4},
      {"encoded surrogate", "\xED\xA0\x80", repeat(k_fffd, 3), 3},
      {"above U+10FFFF", "\xF4\x90\x80\x80", repeat(k_fffd, 4), 4},
      {"byte that never starts a character",
       "\xF5"
       "a\xFF",
       k_fffd + "a" + k_fffd, 3},
      {"lone continuation bytes", "\x80\xBF", k_fffd + k_fffd, 2},
      {"lead byte interrupted by another lead", "\xE2\xC3\xA9", k_fffd + "\xC3\xA9", 2},
      // Long ASCII runs are checked eight bytes at a time; a bad byte at the
      // end of such a run, or just past it, is still found.
      {"bad byte ending an eight-byte run", "abcdefg\xFF", "abcdefg" + k_fffd, 8},
      {"bad byte after an eight-byte run", "abcdefgh\xFF", "abcdefgh" + k_fffd, 9},
      {"character across two runs", "abcdefg\xC3\xA9" + std::string(9, 'x'),
       "abcdefg\xC3\xA9" + std::string(9, 'x'), 17},
      {"bad byte after several runs",
       std::string(24, 'a') + "\x80"
                              "b",
       std::string(24, 'a') + k_fffd + "b", 26},
      // The example of the Unicode standard for U+FFFD substitution.
      {"standard example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + k_fffd + k_fffd + k_fffd + "b" + k_fffd + "c" + k_fffd + k_fffd + "d", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_lossy(c.bytes), c.decoded);
    // Text is valid exactly when lossy decoding leaves it unchanged, so the table needs no
    // separate validity column.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.decoded);
    EXPECT_EQ(count_code_points(c.bytes), c.code_points);
  }
}

TEST(Utf8, IterationGivesEachCodePointWithItsOffset) {
  std::string text =
      "a\xC3\xA9\xE2\x82"
      "b\xF0\x9D\x84\x9E";
  // Each tuple holds the code point, its byte offset, its length in the source and whether the
  // source bytes were valid.
  std::vector<std::tuple<char32_t, std::size_t, std::size_t, bool>> seen;
  CodePoints characters(text);
  for (auto it = characters.begin(); it != characters.end(); ++it) {
    seen.emplace_back(*it, it.offset(), it.length(), it.valid());
  }
  // The length is that of the source bytes, not of the replacement: the truncated E2 82 at offset
  // 3 covers two bytes, so "b" follows at 5, although U+FFFD itself encodes to three.
  std::vector<std::tuple<char32_t, std::size_t, std::size_t, bool>> expected = {
      {U'a', 0, 1, true}, {U'\u00E9', 1, 2, true},     {k_replacement_character, 3, 2, false},
      {U'b', 5, 1, true}, {U'\U0001D11E', 6, 4, true},
  };
  EXPECT_EQ(seen, expected);
}

TEST(Utf8, EncodingWritesScalarValuesAndReplacesTheRest) {
  struct Case {
    char32_t code_point;
    std::string bytes;
  };
  // The values sit on both sides of each change in encoded length (7F/80, 7FF/800, FFFF/10000).
  // Surrogates and values above 10FFFF have no encoding and are written as U+FFFD.
  const std::vector<Case> cases = {
      {U'A', "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, k_fffd},
      {0xDFFF, k_fffd},
      {0x110000, k_fffd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c.code_point));
    EXPECT_EQ(encode_utf8(c.code_point), c.bytes);
    DecodedChar back = decode_at(c.bytes, 0);
    EXPECT_EQ(back.length, c.bytes.size());
    // This holds for the replaced values too, because an encoded U+FFFD is itself a valid
    // character.
    EXPECT_TRUE(back.valid);
  }
}

TEST(Utf8, TruncationKeepsWholeCharacters) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC";  // 1 + 2 + 3 bytes
  struct Case {
    std::size_t max_bytes;
    std::string prefix;
  };
  // A limit inside a character falls back to its start: 2 bytes would split the two-byte character
  // and leave "a", and 5 would split the last one and leave three bytes.
  const std::vector<Case> cases = {
      {0, ""}, {1, "a"}, {2, "a"}, {3, "a\xC3\xA9"}, {5, "a\xC3\xA9"}, {6, text}, {100, text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_bytes);
    EXPECT_EQ(truncate_bytes(text, c.max_bytes), c.prefix);
  }
  EXPECT_EQ(take_code_points(text, 0), "");
  EXPECT_EQ(take_code_points(text, 2), "a\xC3\xA9");
  EXPECT_EQ(take_code_points(text, 3), text);
  EXPECT_EQ(take_code_points(text, 10), text);
  // An invalid subpart is one character: it is kept or dropped whole.
  EXPECT_EQ(truncate_bytes("\xE2\x82"
                           "A",
                           1),
            "");
  // Each stray continuation byte is a character of its own, so a cut between them is allowed.
  EXPECT_EQ(truncate_bytes("\x80\x80\x80", 2), "\x80\x80");
  // Cutting keeps the source bytes as they are; the invalid subpart is not turned into U+FFFD.
  EXPECT_EQ(take_code_points("\xE2\x82"
                             "A",
                             1),
            "\xE2\x82");
}

// Random byte strings over the bytes that matter to the decoder: whatever
// they hold, the lossy text is valid, counts agree, and the boundary test
// agrees with where iteration puts characters.
TEST(Utf8, AnyBytesDecodeConsistently) {
  // The continuation bytes sit at the edges of the narrower second-byte ranges: 8F/90 matter after
  // F4 and F0, 9F/A0 after ED and E0. C0, F5 and FF never occur in valid text.
  const std::vector<unsigned char> alphabet = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F,
                                               0xA0, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xE1,
                                               0xED, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
  // The fixed seed makes a failing round repeatable with the same standard library.
  std::mt19937 random(12345);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<std::size_t> length(0, 12);
  for (int round = 0; round < 5000; ++round) {
    std::string bytes;
    for (std::size_t n = length(random); n > 0; --n)
      bytes.push_back(static_cast<char>(alphabet[pick(random)]));
    SCOPED_TRACE(testing::PrintToString(bytes));

    std::string decoded = decode_lossy(bytes);
    ASSERT_TRUE(is_valid_utf8(decoded));
    std::set<std::size_t> starts;
    std::size_t count = 0;
    std::string rebuilt;
    // Both calls build a range over the same bytes, so the end of one can stop an iterator from
    // the other.
    for (auto it = code_points(bytes).begin(); it != code_points(bytes).end(); ++it) {
      starts.insert(it.offset());
      ++count;
      append_utf8(rebuilt, *it);
    }
    // The end of the text is a boundary although no character starts there. For empty input it is
    // the only one.
    starts.insert(bytes.size());
    ASSERT_EQ(count, count_code_points(bytes));
    ASSERT_EQ(count, count_code_points(decoded));
    ASSERT_EQ(rebuilt, decoded);
    // The loop runs one past the end to check that an offset outside the text is not a boundary.
    for (std::size_t offset = 0; offset <= bytes.size() + 1; ++offset) {
      ASSERT_EQ(is_char_boundary(bytes, offset), starts.count(offset) == 1) << offset;
    }
  }
}

TEST(Utf8, WhiteSpaceIsTheUnicodeProperty) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680',
                     U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<std::uint32_t>(c);
  }
  // U+200B, U+FEFF and U+180E are invisible or look like blanks, but lack the White_Space
  // property.
  for (char32_t c : {U'a', U'\0', U'\x1F', U'\u200B', U'\uFEFF', U'\u180E'}) {
    EXPECT_FALSE(is_white_space(c)) << static_cast<std::uint32_t>(c);
  }
}

}  // namespace
}  // namespace tallyforge::support
