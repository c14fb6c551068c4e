/*
 * Checks how two JSON documents are united and when two values count as equal. Merge results are
 * compared as text, which keeps 1 and 1.0 apart.
 */
#include "core/domain/hooks/json_union.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/support/json/json_write.hpp"

namespace tallyforge::domain {
namespace {

TEST(JsonUnion, MergeTable) {
  // Arrays keep the base as it is, duplicates included, and gain only elements not yet present:
  // [1,2] with [2,3,3] adds a single 3. Objects merge key by key, and where the kinds differ the
  // second value wins.
  const struct {
    std::string_view base;
    std::string_view over;
    std::string_view merged;
  } rows[] = {
      {"[1,2]", "[2,3,3]", "[1,2,3]"},
      {"[1,1]", "[1]", "[1,1]"},
      {"[1]", "[1.0]", "[1,1.0]"},
      {R"({"a":1,"b":{"x":1}})", R"({"b":{"y":2},"c":3})", R"({"a":1,"b":{"x":1,"y":2},"c":3})"},
      {R"({"a":[1]})", R"({"a":"s"})", R"({"a":"s"})"},
      {R"({"a":1})", "[1]", "[1]"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.base);
    EXPECT_EQ(support::to_json_text(union_merge_json(nlohmann::json::parse(row.base),
                                                     nlohmann::json::parse(row.over))),
              row.merged);
  }
}

TEST(JsonUnion, IntegersAndFloatsDiffer) {
  // The == of nlohmann::json holds 1 and 1.0 equal, so it could not stand in for json_values_equal
  // here.
  EXPECT_FALSE(json_values_equal(nlohmann::json::parse("{\"a\":[1]}"),
                                 nlohmann::json::parse("{\"a\":[1.0]}")));
  EXPECT_TRUE(json_values_equal(nlohmann::json::parse("{\"a\":[1,-2,{}]}"),
                                nlohmann::json::parse("{\"a\":[1,-2,{}]}")));
  EXPECT_FALSE(
      json_values_equal(nlohmann::json::parse("{\"a\":1}"), nlohmann::json::parse("{\"b\":1}")));
}

}  // namespace
}  // namespace tallyforge::domain
