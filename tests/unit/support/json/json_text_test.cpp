/*
 * Checks JsonText, which keeps a JSON value as compact text: writing that text through JsonWriter
 * must give the same bytes as writing the value itself, in either layout, and the text must turn
 * back into the same value.
 */
#include "core/support/json/json_text.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/support/json/json_write.hpp"

namespace tallyforge::support {
namespace {

using json = nlohmann::json;

// The value written inside a document two levels deep, once as a value and
// once through its kept text, in the given layout.
std::pair<std::string, std::string> json_text_both_ways(const json& value, JsonLayout layout) {
  auto write = [&](auto put) {
    std::string out;
    JsonWriter writer(out, layout);
    // The 1 before the value and the member after it make both ways supply the commas, and in the
    // pretty layout the indentation, for a place inside an array inside an object.
    writer.begin_object().key("a").begin_array().value(1);
    put(writer);
    writer.end_array().member("z", true).end_object();
    EXPECT_TRUE(writer.finish().has_value());
    return out;
  };
  return {write([&](JsonWriter& w) { w.value(value); }),
          write([&](JsonWriter& w) { w.compact_value(JsonText(value).text()); })};
}

TEST(JsonText, KeptTextWritesTheSameBytesAsTheValueInBothLayouts) {
  // The braces, commas and colons inside strings, some of them after an escaped quote, must not be
  // taken for structure when the compact text is laid out anew.
  const struct {
    const char* name;
    json value;
  } cases[] = {
      {"nested containers, empty ones included",
       json::parse(R"({"b":{"c":[1,{},[],{"d":null}],"e":{}},"a":[[[]]],"f":"x"})")},
      {"strings full of structural characters and escapes",
       json{{"k{,}:", "a\"b\\\",[]{}:"}, {"q", "\\"}, {"n", "line\nnext\u0001"}, {"", ""}}},
      {"numbers of every kind",
       json{{"i", -5}, {"u", UINT64_MAX}, {"d", 0.00001}, {"w", 2.0}, {"e", 1e300}}},
      {"a plain string", json("just text")},
      {"an empty object", json::object()},
      {"a number", json(42)},
      {"non-ASCII text", json{{"\xc3\xa9", "\xe2\x80\xa8"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (JsonLayout layout : {JsonLayout::compact, JsonLayout::pretty}) {
      auto [from_value, from_text] = json_text_both_ways(c.value, layout);
      EXPECT_EQ(from_text, from_value);
    }
    const JsonText text(c.value);
    EXPECT_EQ(text.text(), to_json_text(c.value));
    EXPECT_EQ(to_json_text(text.value()), to_json_text(c.value));
    EXPECT_EQ(text, c.value);
  }
}

TEST(JsonText, EmptyMeansNoValue) {
  const JsonText empty;
  EXPECT_FALSE(empty.has_value());
  EXPECT_EQ(empty, std::nullopt);
  EXPECT_TRUE(empty.value().is_null());
  EXPECT_EQ(JsonText(std::optional<json>()), empty);
  // JSON null is a value with the text "null"; an empty JsonText holds none, even though its
  // value() also reads as null.
  const JsonText null_value(json(nullptr));
  EXPECT_TRUE(null_value.has_value());
  EXPECT_EQ(null_value.text(), "null");
}

}  // namespace
}  // namespace tallyforge::support
