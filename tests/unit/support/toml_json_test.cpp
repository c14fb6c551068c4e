/*
 * Runs TOML text through the parser, the conversion to JSON and the JSON writer, then compares the
 * exact output text. Key order and spacing therefore count as much as the values.
 */
#include "core/support/toml_json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/support/json_write.hpp"

namespace tallyforge::support {
namespace {

std::string json_of(std::string_view toml_text) {
  auto parsed = parse_toml(toml_text);
  // ASSERT_TRUE would not compile here, since its bare return needs a void function. The check
  // below therefore keeps a failed parse from being dereferenced.
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().text());
  if (!parsed) return {};
  return to_json_text(toml_to_json(TomlValue::make_table(std::move(*parsed))));
}

TEST(TomlJson, ScalarsArraysAndTablesMapToTheirJsonKinds) {
  EXPECT_EQ(json_of("s = \"x\"\ni = -3\nf = 1.5\nb = true\na = [1, \"two\", [false]]\n"),
            R"({"a":[1,"two",[false]],"b":true,"f":1.5,"i":-3,"s":"x"})");
}

TEST(TomlJson, TableKeysComeInByteOrderWhateverTheFileOrder) {
  // Uppercase sorts first in byte order: B is 0x42 and a is 0x61, so Beta precedes alpha.
  EXPECT_EQ(json_of("[t]\nzeta = 1\nBeta = 2\nalpha = { y = 1, x = 2 }\n"),
            R"({"t":{"Beta":2,"alpha":{"x":2,"y":1},"zeta":1}})");
}

TEST(TomlJson, NonFiniteFloatsAreNull) {
  EXPECT_EQ(json_of("a = nan\nb = inf\nc = -inf\n"), R"({"a":null,"b":null,"c":null})");
}

TEST(TomlJson, DatesAndTimesBecomeTaggedObjects) {
  EXPECT_EQ(json_of("odt = 1979-05-27T07:32:00Z\nld = 1979-05-27\nlt = 07:32:00\n"),
            R"({"ld":{"$__toml_private_datetime":"1979-05-27"},)"
            R"("lt":{"$__toml_private_datetime":"07:32:00"},)"
            R"("odt":{"$__toml_private_datetime":"1979-05-27T07:32:00Z"}})");
}

}  // namespace
}  // namespace tallyforge::support
