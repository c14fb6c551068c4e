/*
 * Fixes the behaviour of the strict JSON readers and of the lenient line reader. The strict ones
 * report an error with line and column, refuse repeated keys by default and stop at a nesting
 * limit; options relax the keys and set the depth. Variants keep key order or record number texts
 * that the value alone could not give back. parse_json_line returns just a value or nothing.
 * Several results are checked through to_json_text, so these tests also depend on the writer.
 */
#include "core/support/json/json_read.hpp"

#include <gtest/gtest.h>

#include "core/support/json/json_write.hpp"

namespace tallyforge::support {
namespace {

struct ErrorCase {
  const char* name;
  std::string text;
  const char* error;
};

TEST(JsonRead, RefusesMalformedTextWithPosition) {
  const ErrorCase cases[] = {
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"white space only", " \n", "EOF while parsing a value at line 2 column 0"},
      {"not a value", "x", "expected value at line 1 column 1"},
      {"misspelt literal", "[tru]", "expected ident at line 1 column 5"},
      {"literal cut by the end", "nul", "EOF while parsing a value at line 1 column 3"},
      {"unclosed array", "[1", "EOF while parsing a list at line 1 column 2"},
      {"array opened at the end", "[\n", "EOF while parsing a list at line 2 column 0"},
      {"value missing after a comma", "[1,", "EOF while parsing a value at line 1 column 3"},
      {"unclosed object", "{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"unclosed string", "\"abc", "EOF while parsing a string at line 1 column 4"},
      {"missing comma in an array", "[1 23]", "expected `,` or `]` at line 1 column 4"},
      {"missing comma in an object", "{\"k\":1 \"x\":2}", "expected `,` or `}` at line 1 column 8"},
      {"missing colon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"key not a string", "{1:2}", "key must be a string at line 1 column 2"},
      {"trailing comma in an array", "[1,]", "trailing comma at line 1 column 4"},
      {"trailing comma in an object", "{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"trailing characters", "{} {}", "trailing characters at line 1 column 4"},
      {"raw line break in a string", "\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"unknown escape", "\"\\x\"", "invalid escape at line 1 column 3"},
      {"lone surrogate escape", "\"\\ud800\"",
       "lone leading surrogate in hex escape at line 1 column 8"},
      {"number beyond double range", "[1e400]", "number out of range at line 1 column 6"},
      {"position on a later line", "[\n1\n,\n}", "expected value at line 4 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_json(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().text(), c.error);
  }
}

// A NUL byte never ends the text: it is refused where it stands, with the
// message any byte out of place there gets.
TEST(JsonRead, RefusesANulByteWhereItStands) {
  using namespace std::string_literals;
  // The `s` suffix gives each literal its full length; a std::string built from a plain pointer
  // would end at the first NUL. In the first row the object takes 14 bytes, which puts the NUL at
  // column 15.
  const ErrorCase cases[] = {
      {"after a whole value", "{\"model\": \"x\"}\0{\"env\": {\"API_KEY\": \"k\"}}\n"s,
       "trailing characters at line 1 column 15"},
      {"alone", "\0"s, "expected value at line 1 column 1"},
      {"after white space on a later line", "{}\n \0"s, "trailing characters at line 2 column 2"},
      {"where an element is expected", "[\0]"s, "expected value at line 1 column 2"},
      {"after an element", "[1,2\0]"s, "expected `,` or `]` at line 1 column 5"},
      {"where a key is expected", "{\0}"s, "key must be a string at line 1 column 2"},
      {"where the colon is expected", "{\"a\"\0:1}"s, "expected `:` at line 1 column 5"},
      {"after a member", "{\"a\":1\0}"s, "expected `,` or `}` at line 1 column 7"},
      {"inside a string", "[\"a\0b\"]"s,
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"after a backslash", "\"\\\0\""s, "invalid escape at line 1 column 3"},
      {"inside a literal", "[tr\0e]"s, "expected ident at line 1 column 4"},
      {"after a whole literal", "[true\0]"s, "expected `,` or `]` at line 1 column 6"},
      {"inside a number", "[1.\0]"s, "invalid number at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_json(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().text(), c.error);
    // The reading that keeps number texts must report the same position and message, and the line
    // reader must not pass a whole value followed by a NUL as complete.
    const auto kept = parse_json_keeping_number_texts(c.text);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().text(), c.error);
    EXPECT_FALSE(parse_json_line(c.text).has_value());
  }
}

TEST(JsonRead, RefusesRepeatedKeysUnlessAllowed) {
  // The position is the closing quote of the repeated key, where its name is complete: the tenth
  // byte of {"a":1,"a":2}.
  const ErrorCase cases[] = {
      {"top level", R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
      {"nested", "{\"o\":{\"k\":1,\n\"k\":[]}}", "duplicate field `k` at line 2 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto generic = parse_json(c.text);
    ASSERT_FALSE(generic);
    EXPECT_EQ(generic.error().text(), c.error);
    const auto ordered = parse_ordered_json(c.text);
    ASSERT_FALSE(ordered);
    EXPECT_EQ(ordered.error().text(), c.error);
  }
  // The same key in different objects is no repetition.
  EXPECT_TRUE(parse_json(R"({"a":{"a":1},"b":{"a":2}})"));

  JsonReadOptions lenient;
  lenient.allow_duplicate_keys = true;
  const auto generic = parse_json(R"({"a":1,"b":0,"a":{"x":2}})", lenient);
  ASSERT_TRUE(generic);
  EXPECT_EQ(to_json_text(*generic), R"({"a":{"x":2},"b":0})");
  // With repeats allowed the last value wins in both readings, but the ordered object keeps the
  // key at its first place, so `a` still stands before `b`. The generic result shows the same text
  // because its keys are sorted.
  const auto ordered = parse_ordered_json(R"({"a":1,"b":0,"a":{"x":2}})", lenient);
  ASSERT_TRUE(ordered);
  EXPECT_EQ(to_json_text(*ordered), R"({"a":{"x":2},"b":0})");
}

std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonRead, LimitsNestingDepth) {
  EXPECT_TRUE(parse_json(nested_arrays(128)));
  const auto too_deep = parse_json(nested_arrays(129));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().text(), "recursion limit exceeded at line 1 column 129");

  std::string objects;
  // Each level adds the five bytes {"k": so 128 levels take 640 bytes and the brace of level 129
  // stands at column 641.
  for (int i = 0; i < 129; ++i) objects += "{\"k\":";
  objects += "1" + std::string(129, '}');
  const auto deep_objects = parse_ordered_json(objects);
  ASSERT_FALSE(deep_objects);
  EXPECT_EQ(deep_objects.error().text(), "recursion limit exceeded at line 1 column 641");

  JsonReadOptions shallow;
  shallow.max_depth = 2;
  EXPECT_TRUE(parse_json("[{}]", shallow));
  EXPECT_EQ(parse_json("[{\"a\":[]}]", shallow).error().text(),
            "recursion limit exceeded at line 1 column 7");
}

TEST(JsonRead, ReadsInvalidUtf8AsReplacementCharacters) {
  const auto parsed = parse_json("{\"k\xff\":\"a\xc3\",\"z\":\"\xed\xa0\x80\"}");
  ASSERT_TRUE(parsed);
  // The encoding of U+FFFD. \xff and the cut sequence \xc3 each become one of it, while the three
  // bytes of an encoded surrogate become one each, because \xa0 cannot follow \xed.
  const std::string r = "\xef\xbf\xbd";
  EXPECT_EQ(parsed->at("k" + r), "a" + r);
  EXPECT_EQ(parsed->at("z"), r + r + r);
}

TEST(JsonRead, KeepsNumberKinds) {
  // The last literal is 2^64, one more than an unsigned 64-bit integer holds, so it is read as a
  // double; 1.0 and 1e2 are doubles because of how they are spelt, although their values are
  // whole.
  const auto parsed = parse_json(
      "[1,-1,1.0,1e2,18446744073709551615,-9223372036854775808,"
      "18446744073709551616]");
  ASSERT_TRUE(parsed);
  const auto& a = *parsed;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_TRUE(a[1].is_number_integer() && !a[1].is_number_unsigned());
  EXPECT_TRUE(a[2].is_number_float());
  EXPECT_TRUE(a[3].is_number_float());
  EXPECT_EQ(a[4].get<std::uint64_t>(), UINT64_MAX);
  EXPECT_EQ(a[5].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(a[6].is_number_float());
}

TEST(JsonRead, RecordsTheExactTextOfIntegersBeyond64Bits) {
  const auto parsed = parse_json_with_big_integers(
      R"({"a":[1,340282366920938463463374607431768211455],"b/c~":18446744073709551616,)"
      R"("n":-9223372036854775809,"f":1e30,"u":18446744073709551615,)"
      R"("deep":[[1],[2,99999999999999999999]]})");
  ASSERT_TRUE(parsed);
  // The keys are JSON Pointers, in which "~" is written ~0 and "/" is written ~1, so the member
  // `b/c~` becomes /b~1c~0. `f` is missing since 1e30 is no integer literal, and `u` since it
  // still fits 64 bits.
  const std::map<std::string, std::string, std::less<>> expected = {
      {"/a/1", "340282366920938463463374607431768211455"},
      {"/b~1c~0", "18446744073709551616"},
      {"/n", "-9223372036854775809"},
      {"/deep/1/1", "99999999999999999999"},
  };
  EXPECT_EQ(parsed->big_integers, expected);
  EXPECT_TRUE(parsed->value["a"][1].is_number_float());
  EXPECT_TRUE(parsed->value["u"].is_number_unsigned());
}

TEST(JsonRead, OrderedReadingKeepsKeyOrder) {
  const std::string text = R"({"z":1,"a":{"y":[true,null],"b":"s"},"m":-2.5})";
  const auto ordered = parse_ordered_json(text);
  ASSERT_TRUE(ordered);
  EXPECT_EQ(to_json_text(*ordered), text);
  const auto generic = parse_json(text);
  ASSERT_TRUE(generic);
  EXPECT_EQ(to_json_text(*generic), R"({"a":{"b":"s","y":[true,null]},"m":-2.5,"z":1})");
}

TEST(JsonRead, LineReadingIsLenient) {
  // Repeated keys and surrounding white space pass, but other text after the value does not.
  EXPECT_EQ(parse_json_line(" {\"type\":\"x\",\"type\":\"y\"} "), nlohmann::json({{"type", "y"}}));
  EXPECT_EQ(parse_json_line("42"), nlohmann::json(42));
  for (const char* not_json : {"", "Working...", "{\"a\":1} trailing", "{\"a\":", "[1,]"}) {
    SCOPED_TRACE(not_json);
    EXPECT_FALSE(parse_json_line(not_json).has_value());
  }
}

}  // namespace
}  // namespace tallyforge::support
