/*
 * Checks how --env entries are split into name and value. A single entry is cut at its first
 * equals sign, with nothing trimmed or unquoted. A list is parsed in order and gives either all
 * its entries or the error of the first bad one.
 */
#include "core/domain/run/env_entries.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallyforge::domain {
namespace {

TEST(EnvEntries, SplitAtTheFirstEquals) {
  struct Case {
    std::string entry;
    std::string name;
    std::string value;
  };
  // "A=b=c" keeps "b=c" as its value, an empty value is allowed, and spaces and quotes stay on
  // both sides of the sign.
  const Case cases[] = {
      {"KEY=value", "KEY", "value"},
      {"EMPTY=", "EMPTY", ""},
      {"A=b=c", "A", "b=c"},
      {" SPACED = \"quoted\" ", " SPACED ", " \"quoted\" "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    const auto parsed = parse_env_entry(c.entry);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->name, c.name);
    EXPECT_EQ(parsed->value, c.value);
  }
}

TEST(EnvEntries, MalformedEntriesAreRefusedWhole) {
  // Each literal is turned into a std::string so that it can be joined into the expected message.
  // The name may not be empty, which rules out "=value".
  for (const std::string entry : {"NOEQUALS", "=value", ""}) {
    SCOPED_TRACE(entry);
    const auto parsed = parse_env_entry(entry);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message(),
              "invalid --env `" + entry + "`: expected the form KEY=VALUE");
  }
}

TEST(EnvEntries, ListKeepsOrderAndStopsAtTheFirstRefusal) {
  // A repeated name is not merged: both A entries remain, in order, so which one wins is left to
  // whoever applies the list.
  const auto parsed = parse_env_entries({"A=1", "B=2", "A=3"});
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->size(), 3u);
  EXPECT_EQ((*parsed)[2].name, "A");
  EXPECT_EQ((*parsed)[2].value, "3");

  const auto refused = parse_env_entries({"A=1", "bad", "=worse"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid --env `bad`: expected the form KEY=VALUE");
}

}  // namespace
}  // namespace tallyforge::domain
