/*
 * Checks that JsonBox behaves as an optional JSON value: equality with optionals, plain values and
 * nullopt, deep copies, moves that leave the source empty, and printing.
 */
#include "core/support/json/json_box.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>

namespace tallyforge::support {
namespace {

using nlohmann::json;

// The box stands in for std::optional<json>: its equality must give the same
// answers, whichever side the optional is on.
TEST(JsonBox, ComparesAsAnOptionalValue) {
  const std::optional<json> none;
  const std::optional<json> one = json(1);
  const struct {
    const char* name;
    JsonBox box;
    std::optional<json> other;
  } cases[] = {
      {"empty and empty", JsonBox(), none},
      {"empty and a value", JsonBox(), one},
      {"a value and empty", JsonBox(json(1)), none},
      {"equal values", JsonBox(json(1)), one},
      {"an integer and the same double", JsonBox(json(1.0)), one},
      {"different values", JsonBox(json("1")), one},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built from the rules of std::optional without JsonBox's own operator==: two empties are
    // equal, one empty side is unequal, and two values compare as JSON, where the integer 1 equals
    // 1.0.
    const bool expected = c.box.has_value() ? c.other && *c.box == *c.other : !c.other;
    EXPECT_EQ(c.box == c.other, expected);
    EXPECT_EQ(c.other == c.box, expected);
    EXPECT_EQ(c.box == JsonBox(c.other), expected);
    EXPECT_EQ(c.box == std::nullopt, !c.box.has_value());
    if (c.other) {
      EXPECT_EQ(c.box == *c.other, expected);
    }
  }
}

TEST(JsonBox, CopiesAreDeepAndMovesEmptyTheSource) {
  JsonBox original(json::parse(R"({"a":[1,2]})"));
  JsonBox copy = original;
  (*copy)["a"].push_back(3);
  // Changing the copy left the original at two elements, so the two boxes do not share one value.
  EXPECT_EQ(original, json::parse(R"({"a":[1,2]})"));

  JsonBox moved = std::move(copy);
  EXPECT_FALSE(copy.has_value());
  EXPECT_EQ(moved->at("a").size(), 3U);

  std::optional<json> taken = moved.take();
  EXPECT_EQ(taken, json::parse(R"({"a":[1,2,3]})"));
  EXPECT_FALSE(moved);

  // A box emptied by take() can be assigned again, and emptying `original` afterwards leaves the
  // copy untouched.
  moved = original;
  original = std::nullopt;
  EXPECT_EQ(moved, json::parse(R"({"a":[1,2]})"));
  EXPECT_EQ(original, std::nullopt);
}

TEST(JsonBox, PrintsItsCompactTextForTestMessages) {
  std::ostringstream out;
  out << JsonBox(json::parse(R"({"b":1,"a":null})")) << ' ' << JsonBox();
  EXPECT_EQ(out.str(), R"({"a":null,"b":1} nullopt)");
}

}  // namespace
}  // namespace tallyforge::support
