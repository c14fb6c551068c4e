/*
 * Pins down the exact bytes that the JSON writer and the number formatters produce. JsonWriter
 * appends to a string through chained calls; misuse does not stop the chain but is kept and
 * reported by finish(). to_json_text writes whole values and, given the number texts noted by
 * parse_json_keeping_number_texts, repeats the original spelling of numbers that have not changed.
 * With stream_to, text moves to a drain in pieces while the string holds the rest, so the output
 * is the drained text followed by the string.
 */
#include "core/support/json/json_write.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/support/json/json_read.hpp"
#include "core/support/text/number_text.hpp"

namespace tallyforge::support {
namespace {

struct TextCase {
  const char* name;
  std::string input;
  std::string expected;
};

struct DoubleCase {
  double value;
  const char* expected;
};

// The temporary writer leaves its text in `out` without finish(); a single string value is a
// complete document.
std::string compact_string(std::string_view text) {
  std::string out;
  JsonWriter(out).value(text);
  return out;
}

// A quote or an invalid byte in the last of 128 positions shows that a text short enough to be
// copied whole is still searched to its end.
TEST(JsonWrite, EscapesOnlyWhatJsonRequires) {
  const TextCase cases[] = {
      {"quote", "a\"b", R"("a\"b")"},
      {"backslash", "a\\b", R"("a\\b")"},
      {"short escapes", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"other controls in lowercase hex", std::string("\x01\x1f\x0b", 3),
       R"("\u0001\u001f\u000b")"},
      {"nul", std::string("a\0b", 3), R"("a\u0000b")"},
      {"slash, DEL, non-ASCII and U+2028 as they are", "/\x7f\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80",
       "\"/\x7f\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80\""},
      {"empty", "", R"("")"},
      {"escapes amid long plain runs", std::string(20, 'x') + "\"" + std::string(20, 'y') + "\x01",
       "\"" + std::string(20, 'x') + "\\\"" + std::string(20, 'y') + "\\u0001\""},
      // Short plain texts are copied whole; the rows around that limit.
      {"plain, 128 bytes", std::string(128, 'k'), "\"" + std::string(128, 'k') + "\""},
      {"plain, 129 bytes", std::string(129, 'k'), "\"" + std::string(129, 'k') + "\""},
      {"a quote last of 128 bytes", std::string(127, 'k') + "\"",
       "\"" + std::string(127, 'k') + "\\\"\""},
      {"invalid UTF-8 last of 128 bytes", std::string(127, 'k') + "\xff",
       "\"" + std::string(127, 'k') + "\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compact_string(c.input), c.expected);
  }
}

TEST(JsonWrite, ReplacesEachInvalidUtf8SubpartWithOneReplacementCharacter) {
  const std::string r = "\xef\xbf\xbd";
  // How many marks appear depends on how far the bytes could begin a valid character. \xe2\x82 is
  // a good start that lacks its third byte and becomes one mark, while \xed cannot be followed by
  // \xa0, so each byte of \xed\xa0\x80 is replaced alone. "a\xff" and "b" are separate literals
  // because the hex escape would take in the b.
  const TextCase cases[] = {
      {"stray byte",
       "a\xff"
       "b",
       "\"a" + r + "b\""},
      {"truncated two-byte sequence at the end", "a\xc3", "\"a" + r + "\""},
      {"truncated three-byte sequence", "\xe2\x82z", "\"" + r + "z\""},
      {"surrogate code point", "\xed\xa0\x80", "\"" + r + r + r + "\""},
      {"overlong form", "\xc0\xaf", "\"" + r + r + "\""},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\"" + r + r + r + r + "\""},
      {"control character after a repair is still escaped", "\xff\n", "\"" + r + "\\n\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compact_string(c.input), c.expected);
  }
  // Keys go through the same repair as string values.
  std::string out;
  JsonWriter(out).begin_object().member("k\xff", 1).end_object();
  EXPECT_EQ(out, "{\"k" + r + "\":1}");
}

TEST(JsonWrite, DoublesUseTheShortestRoundTripText) {
  // In these rows fixed notation runs from 0.00001 to 1e15, and an exponent is used outside:
  // 0.000001 becomes 1e-6 and 1e16 stays 1e16. Whole values in fixed notation keep ".0", so they
  // read back as doubles. 0.1 + 0.2 needs 17 digits, because fewer would read back as another
  // double.
  const DoubleCase cases[] = {
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {2.5e-7, "2.5e-7"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0125, "0.0125"},
      {12.5, "12.5"},
      {-1.5, "-1.5"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {1e300, "1e300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(format_json_double(c.value), c.expected);
    // Equality ignores the sign of zero, so the text comparison above is what tells "-0.0" from
    // "0.0".
    EXPECT_EQ(std::strtod(c.expected, nullptr), c.value);
    std::string out;
    JsonWriter(out).value(c.value);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(JsonWrite, NonFiniteDoublesAreNull) {
  std::string out;
  // JSON has no spelling for NaN or the infinities.
  JsonWriter(out)
      .begin_array()
      .value(std::nan(""))
      .value(std::numeric_limits<double>::infinity())
      .value(-std::numeric_limits<double>::infinity())
      .end_array();
  EXPECT_EQ(out, "[null,null,null]");
}

TEST(NumberText, PlainDoublesNeverUseAnExponent) {
  // Unlike the JSON form, whole values have no ".0" and non-finite ones are spelt out: 1.0 gives
  // "1", and 1e21 is written with all its zeros.
  const DoubleCase cases[] = {
      {1.0, "1"},
      {0.0125, "0.0125"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {-0.0, "-0"},
      {123.25, "123.25"},
      {std::nan(""), "NaN"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(format_plain_double(c.value), c.expected);
  }
}

TEST(JsonWrite, IntegersCoverTheWhole128BitRange) {
  std::string out;
  // The rows include the smallest signed and the largest unsigned value of 64 and of 128 bits.
  // 10^19 * 10 + 5 has nineteen zeros between its 1 and its 5, which would vanish if the number
  // were written in parts without padding the lower one.
  JsonWriter(out)
      .begin_array()
      .value(std::numeric_limits<std::int64_t>::min())
      .value(std::numeric_limits<std::uint64_t>::max())
      .value(k_uint128_max)
      .value(std::numeric_limits<Int128>::min())
      .value(Uint128{10'000'000'000'000'000'000ULL})
      .value(Uint128{UINT64_MAX} + 1)
      .value(Uint128{10'000'000'000'000'000'000ULL} * 10 + 5)
      .value(-7)
      .value(static_cast<unsigned short>(7))
      .end_array();
  EXPECT_EQ(out,
            "[-9223372036854775808,18446744073709551615,"
            "340282366920938463463374607431768211455,"
            "-170141183460469231731687303715884105728,10000000000000000000,"
            "18446744073709551616,100000000000000000005,-7,7]");
}

TEST(NumberText, ParsesUnsigned128BitDigitsStrictly) {
  EXPECT_EQ(parse_uint128("0"), Uint128{0});
  EXPECT_EQ(parse_uint128("340282366920938463463374607431768211455"), k_uint128_max);
  EXPECT_EQ(parse_uint128("18446744073709551616"), Uint128{UINT64_MAX} + 1);
  // The first text is 2^128, one more than fits, and must be refused rather than wrap to 0.
  for (const char* refused :
       {"340282366920938463463374607431768211456", "", "-1", "+1", "1a", " 1", "1.0"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(parse_uint128(refused).has_value());
  }
}

TEST(JsonWrite, GenericValuesSortKeysByBytesAtEveryDepth) {
  const auto generic =
      nlohmann::json::parse(R"({"b":1,"a":{"d":[{"z":1,"y":2}],"c":2},"B":3,"\u00e9":4,"aa":5})");
  // Byte order puts "B" (0x42) before "a" (0x61), the prefix "a" before "aa", and the key starting
  // with 0xc3 after the ASCII ones.
  EXPECT_EQ(to_json_text(generic),
            "{\"B\":3,\"a\":{\"c\":2,\"d\":[{\"y\":2,\"z\":1}]},\"aa\":5,\"b\":1,\"\xc3\xa9\":4}");

  nlohmann::ordered_json ordered;
  ordered["b"] = 1;
  ordered["a"]["d"] = 1;
  ordered["a"]["c"] = 2;
  EXPECT_EQ(to_json_text(ordered), R"({"b":1,"a":{"d":1,"c":2}})");
}

TEST(JsonWrite, KeepsIntegersApartFromWholeFloats) {
  const auto generic = nlohmann::json::parse("[1,1.0,-1,1e2,18446744073709551615]");
  // 1e2 was read as a double, so it is written as 100.0 and not as the integer 100.
  EXPECT_EQ(to_json_text(generic), "[1,1.0,-1,100.0,18446744073709551615]");
}

// One document exercising every layout rule: nested containers, empty ones,
// scalars, an absent optional and a generic value embedded at depth.
void write_sample(JsonWriter& w) {
  w.begin_object()
      .member("schema_version", "0.12")
      .member("ok", true)
      .member("missing", std::optional<int>{})
      .member("count", std::optional<std::uint64_t>{3})
      .key("empty_list")
      .begin_array()
      .end_array()
      .key("empty_object")
      .begin_object()
      .end_object()
      .key("items")
      .begin_array()
      .value(1.5)
      .begin_object()
      .member("input", nlohmann::json::parse(R"({"z":[],"a":{"k":null}})"))
      .end_object()
      .end_array()
      .end_object();
}

TEST(JsonWrite, NumbersReadWithTheirTextsAreWrittenAsTheyWereSpelt) {
  // Every literal the writer would respell, at every kind of place; the
  // canonical ones (1, 1.0, 0.5) need no note.
  const std::string text = R"({"a/b~":[1.50,1E3,-0e0,0.10e1],"big":123456789012345678901234567890,)"
                           R"("deep":[{"x":2.5000}],"plain":[1,1.0,0.5]})";
  const auto read = parse_json_keeping_number_texts(text);
  ASSERT_TRUE(read) << read.error().text();
  // The six are the four in `a/b~`, the long integer and 2.5000.
  EXPECT_EQ(read->numbers.size(), 6U);
  EXPECT_EQ(to_json_text(read->value, read->numbers), text);

  // A place whose value changed, or that holds another type now, is
  // written from its value; the untouched places keep their text.
  nlohmann::json changed = read->value;
  // 1.50 gives way to another value; 1E3 was a double and gets the integer 1000, equal in value
  // but of another type; 2.5000 gets the same double again and so keeps its text.
  changed["a/b~"][0] = 1.25;
  changed["a/b~"][1] = 1000;
  changed["deep"][0]["x"] = 2.5;
  EXPECT_EQ(to_json_text(changed, read->numbers),
            R"({"a/b~":[1.25,1000,-0e0,0.10e1],"big":123456789012345678901234567890,)"
            R"("deep":[{"x":2.5000}],"plain":[1,1.0,0.5]})");
  // 0.0 equals the former -0e0 under ==, but its sign differs, so the kept text no longer applies.
  changed["a/b~"][2] = 0.0;
  changed["big"] = "big";
  EXPECT_EQ(to_json_text(changed, read->numbers, JsonLayout::compact),
            R"({"a/b~":[1.25,1000,0.0,0.10e1],"big":"big",)"
            R"("deep":[{"x":2.5000}],"plain":[1,1.0,0.5]})");
}

// Literals whose value tells less than their text: the integer "-0" (the
// value is a plain 0) and values below the smallest subnormal (the value is a
// zero of the literal's sign). Kept while the value stays; a new value is
// written as itself.
TEST(JsonWrite, NumberTextsTheValueCannotTellApartAreKept) {
  struct Case {
    const char* literal;
    nlohmann::json other;  // a value the place gets instead
    const char* other_text;
  };
  // The last four rows put in a zero of the opposite sign, which == cannot tell from the old one.
  // 2.4703282292062327e-324 lies just under half the smallest subnormal, so it rounds to zero.
  const Case cases[] = {
      {"-0", 1, "1"},
      {"1e-400", -0.0, "-0.0"},
      {"-1e-400", 0.0, "0.0"},
      {"2.4703282292062327e-324", -0.0, "-0.0"},
      {"-1E-99999999999999999999", 0.0, "0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    const std::string text = std::string(R"({"n":[)") + c.literal + "]}";
    const auto read = parse_json_keeping_number_texts(text);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(to_json_text(read->value, read->numbers), text);
    nlohmann::json changed = read->value;
    changed["n"][0] = c.other;
    EXPECT_EQ(to_json_text(changed, read->numbers), std::string(R"({"n":[)") + c.other_text + "]}");
  }
}

TEST(JsonWrite, PrettyAndCompactLayouts) {
  std::string compact;
  JsonWriter compact_writer(compact);
  write_sample(compact_writer);
  EXPECT_TRUE(compact_writer.finish());
  // An absent optional is written as null, not left out, and the embedded value appears with its
  // keys sorted, `a` before `z`.
  EXPECT_EQ(compact,
            R"({"schema_version":"0.12","ok":true,"missing":null,"count":3,"empty_list":[],)"
            R"("empty_object":{},"items":[1.5,{"input":{"a":{"k":null},"z":[]}}]})");

  std::string pretty;
  JsonWriter pretty_writer(pretty, JsonLayout::pretty);
  write_sample(pretty_writer);
  EXPECT_TRUE(pretty_writer.finish());
  // Empty containers stay closed on their line, and the embedded value is indented from the depth
  // at which it stands.
  EXPECT_EQ(pretty, R"({
  "schema_version": "0.12",
  "ok": true,
  "missing": null,
  "count": 3,
  "empty_list": [],
  "empty_object": {},
  "items": [
    1.5,
    {
      "input": {
        "a": {
          "k": null
        },
        "z": []
      }
    }
  ]
})");
}

// Keeps what a streaming writer hands on, and the largest piece.
class JsonWriteCollect final : public JsonDrain {
 public:
  // The text is copied at once, so nothing here depends on how long the view stays valid.
  void take(std::string_view text) override {
    all.append(text);
    largest = std::max(largest, text.size());
    ++pieces;
  }

  std::string all;
  std::size_t largest = 0;
  std::size_t pieces = 0;
};

TEST(JsonWrite, StreamingGivesTheSameTextInBoundedPieces) {
  // Long strings whose multi-byte sequences, invalid bytes and escapes fall
  // on and around the piece boundaries.
  std::string mixed;
  for (int i = 0; i < 40; ++i) mixed += "ab\xc3\xa9\"\n\xff\xe2\x82\xf0\x9f\x98\x80z\x01";
  // largest_piece bounds a single take() call. The 60 lone \xc3 bytes each become a three-byte
  // replacement character, so with its quotes the string fills 182 bytes, under the bound of 256.
  const struct {
    std::string text;
    std::size_t largest_piece;
  } cases[] = {
      {std::string(100, 'x'), 64},
      {mixed, 96},
      {std::string(60, '\xc3'), 256},  // no ASCII byte to cut before: one piece
      {"short", 64},
  };
  for (JsonLayout layout : {JsonLayout::compact, JsonLayout::pretty}) {
    for (const auto& [text, largest_piece] : cases) {
      SCOPED_TRACE(text.substr(0, 12));
      // Both writers run the same calls, so a difference in the text can come only from streaming.
      const auto write = [&](JsonWriter& w) {
        w.begin_object().member("text", text).key("list").begin_array();
        for (int i = 0; i < 20; ++i) w.value(i).value(text.substr(0, 7));
        w.end_array().member("last", nlohmann::json::parse(R"({"b":[1,2.0],"a":"x"})"));
        w.end_object();
      };
      std::string whole;
      JsonWriter whole_writer(whole, layout);
      write(whole_writer);

      constexpr std::size_t k_chunk = 16;
      JsonWriteCollect drain;
      std::string buffer;
      JsonWriter streamed(buffer, layout);
      streamed.stream_to(drain, k_chunk);
      write(streamed);
      EXPECT_TRUE(streamed.finish());
      // After finish() a tail may still be in `buffer`, so the full text is the drained pieces
      // followed by it.
      EXPECT_EQ(drain.all + buffer, whole);
      EXPECT_GT(drain.pieces, 5U);
      EXPECT_LE(drain.largest, largest_piece);
      // With a chunk of 16, no more than 32 bytes may remain at the end, although the longest text
      // alone has 600.
      EXPECT_LE(buffer.size(), 2 * k_chunk);
    }
  }
}

TEST(JsonWrite, ReportsMisuseAndDeclaredFailures) {
  // The calls may go on after a misuse, and the first problem is the one reported: after two keys
  // in a row the object is also left open, yet the message names the key.
  const struct {
    const char* name;
    void (*write)(JsonWriter&);
    const char* message;
  } cases[] = {
      {"value without a key", [](JsonWriter& w) { w.begin_object().value(1).end_object(); },
       "invalid JSON document: an object member without a key"},
      {"key in an array", [](JsonWriter& w) { w.begin_array().key("k").end_array(); },
       "invalid JSON document: a key outside an object or without its value"},
      {"key without a value", [](JsonWriter& w) { w.begin_object().key("a").key("b"); },
       "invalid JSON document: a key outside an object or without its value"},
      {"mismatched end", [](JsonWriter& w) { w.begin_object().end_array(); },
       "invalid JSON document: an end of array that closes no array"},
      {"end with nothing open", [](JsonWriter& w) { w.end_object(); },
       "invalid JSON document: an end of object that closes no object"},
      {"two top-level values", [](JsonWriter& w) { w.value(1).value(2); },
       "invalid JSON document: a second top-level value"},
      {"unclosed", [](JsonWriter& w) { w.begin_array().value(1); },
       "invalid JSON document: unclosed object or array"},
      {"nothing written", [](JsonWriter&) {}, "invalid JSON document: no value"},
      {"first declared failure wins",
       [](JsonWriter& w) {
         w.begin_object();
         w.fail("path is not valid UTF-8");
         w.fail("second");
         w.end_object();
       },
       "path is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    JsonWriter writer(out);
    c.write(writer);
    const auto done = writer.finish();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), c.message);
  }
}

}  // namespace
}  // namespace tallyforge::support
