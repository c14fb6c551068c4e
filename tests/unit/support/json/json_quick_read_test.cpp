/*
 * Holds the quick JSON reader to nlohmann's results. For text it accepts, the reader must give the
 * same value with the same number types; for the other texts listed here it must return no value,
 * whether the text is valid JSON it does not handle or text that nlohmann refuses too. An empty
 * result therefore means "not read here", not "malformed".
 */
#include "core/support/json/json_quick_read.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tallyforge::support {
namespace {

// nlohmann's reading of the text, the yardstick; none when it refuses.
std::optional<nlohmann::json> nlohmann_reading(std::string_view text) {
  // The null callback and `false` turn parse exceptions off, so refused text comes back as a
  // discarded value.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

struct QuickCase {
  const char* name;
  std::string text;
};

// A depth of 2 gives "[[]]"; the tests pass 8 to reach the limit given to quick_read_json and 9 to
// step over it.
std::string quick_nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonQuickRead, ReadsCommonLinesExactlyAsNlohmann) {
  const QuickCase cases[] = {
      {"stream line",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"}]}})"},
      {"empty containers", R"({"a":{},"b":[],"c":[{}]})"},
      {"array at the top", R"([1,"two",true,false,null])"},
      {"json white space around and inside", " \t{ \"a\" :\r\n[ 1 , 2 ] }\n "},
      {"repeated key keeps the last value", R"({"a":1,"b":2,"a":{"x":3}})"},
      {"integer types", R"([0,-0,7,-7,9223372036854775807,9223372036854775808])"},
      {"integer limits", R"([18446744073709551615,-9223372036854775808])"},
      {"simple escapes", R"(["\"\\\/\b\f\n\r\t"])"},
      {"unicode escapes", R"(["\u0041\u00e9\u20AC\u0000x"])"},
      {"surrogate pair escape", R"(["\ud83d\ude00"])"},
      {"utf-8 bytes of every length", "[\"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBF\"]"},
      {"utf-8 edges", "[\"\xC2\x80\xE0\xA0\x80\xED\x9F\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\"]"},
      {"deepest nesting taken", quick_nested_arrays(8)},
  };
  for (const QuickCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<nlohmann::json> quick = quick_read_json(c.text, 8);
    std::optional<nlohmann::json> expected = nlohmann_reading(c.text);
    ASSERT_TRUE(quick.has_value());
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(*quick, *expected);
    // Equality holds across number types (1 == 1u); the types must match too.
    EXPECT_EQ(quick->dump(), expected->dump());
  }
  // Signed and unsigned as nlohmann types them.
  nlohmann::json numbers = *quick_read_json("[5,-5,-0]", 8);
  EXPECT_TRUE(numbers[0].is_number_unsigned());
  // is_number_integer() is true for unsigned values as well, so signed ones need both checks. "-0"
  // is stored as a signed 0: the minus sign decides the type, not the value.
  EXPECT_TRUE(numbers[1].is_number_integer() && !numbers[1].is_number_unsigned());
  EXPECT_TRUE(numbers[2].is_number_integer() && !numbers[2].is_number_unsigned());
}

// Two integer rows sit one step outside the ranges that the accepting test reads:
// 18446744073709551616 is one above the largest unsigned 64-bit value, and -9223372036854775809 is
// one below the smallest signed one.
TEST(JsonQuickRead, DeclinesWhatItLeavesToNlohmann) {
  const QuickCase cases[] = {
      // Valid JSON that nlohmann reads and the quick reader leaves to it.
      {"scalar at the top", "42"},
      {"string at the top", R"("text")"},
      {"fraction", R"({"cost":0.5})"},
      {"exponent", R"([1e3])"},
      {"integer beyond 64 bits", R"([18446744073709551616])"},
      {"negative beyond 64 bits", R"([-9223372036854775809])"},
      {"byte order mark", "\xEF\xBB\xBF{}"},
      {"deeper than the limit", quick_nested_arrays(9)},
      // Text nlohmann refuses.
      {"plain text", "hello world"},
      {"trailing characters", "{} {}"},
      {"trailing comma", R"({"a":1,})"},
      {"unclosed object", R"({"a":1)"},
      {"missing colon", R"({"a" 1})"},
      {"key not a string", "{1:2}"},
      {"leading zero", "[01]"},
      {"lone minus", "[-]"},
      {"misspelt literal", "[tru]"},
      {"raw control character", "[\"a\x01\"]"},
      {"unknown escape", R"(["\x"])"},
      {"lone leading surrogate", R"(["\ud800"])"},
      {"lone trailing surrogate", R"(["\udc00"])"},
      {"leading surrogate before a non-trailing one", R"(["\ud800\u0041"])"},
      {"short unicode escape", R"(["\u12"])"},
      {"overlong two-byte form", "[\"\xC0\xAF\"]"},
      {"overlong three-byte form", "[\"\xE0\x80\xAF\"]"},
      {"encoded surrogate", "[\"\xED\xA0\x80\"]"},
      {"beyond U+10FFFF", "[\"\xF4\x90\x80\x80\"]"},
      {"stray continuation byte", "[\"\x80\"]"},
      {"cut sequence", "[\"\xE2\x82\"]"},
      {"unclosed string", "[\"abc"},
  };
  // Both groups share one check because the result carries no reason: a declined "42" looks the
  // same as the malformed "[01]".
  for (const QuickCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(quick_read_json(c.text, 8).has_value());
  }
}

}  // namespace
}  // namespace tallyforge::support
