/*
 * Exercises an environment kept as an ordered list of NAME=value strings: edits by name, a copy of
 * the program's own variables, and a capture of chosen names. Cases that touch the real process
 * environment undo their change once the copy is taken and assert afterwards, so they also show
 * that the copy does not follow later changes.
 */
#include "core/io/process/environment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace tallyforge::io {
namespace {

TEST(Environment, SetReplacesInPlaceAndUnsetRemoves) {
  Environment environment;
  environment.set("A", "1");
  environment.set("B", "2");
  environment.set("A", "3");
  environment.set("C", "");
  environment.unset("B");
  environment.unset("MISSING");
  EXPECT_EQ(environment.entries(), (std::vector<std::string>{"A=3", "C="}));
  EXPECT_EQ(environment.get("A"), "3");
  // An empty value still counts as set: C gives an empty string, while the removed B gives no
  // value.
  EXPECT_EQ(environment.get("C"), "");
  EXPECT_FALSE(environment.get("B").has_value());
}

TEST(Environment, InheritCopiesTheProgramsEnvironment) {
  ::setenv("TALLYFORGE_ENV_TEST", "a=b", 1);
  const Environment environment = Environment::inherit();
  ::unsetenv("TALLYFORGE_ENV_TEST");
  EXPECT_EQ(environment.get("TALLYFORGE_ENV_TEST"), "a=b");
}

TEST(Environment, InheritKeepsTheFirstOfEqualNamesAndDropsEntriesWithoutEquals) {
  // A parent can hand over an environment setenv would never build.
  std::string a1 = "A=1", junk = "JUNK", b = "B=", a2 = "A=2", c = "C=x=y";
  // An environ array ends with a null pointer and only points at its strings, so they must stay
  // alive until the saved one is back.
  std::vector<char*> crafted{a1.data(), junk.data(), b.data(), a2.data(), c.data(), nullptr};
  char** const saved = environ;
  environ = crafted.data();
  const Environment environment = Environment::inherit();
  environ = saved;
  // JUNK has no '=' and A=2 repeats a name, so both are gone; the later '=' in C=x=y belongs to
  // the value.
  EXPECT_EQ(environment.entries(), (std::vector<std::string>{"A=1", "B=", "C=x=y"}));
}

}  // namespace
}  // namespace tallyforge::io

TEST(Environment, CaptureEnvReadsEachNameInOrderAndLeavesNonTextValuesOut) {
  ::setenv("TALLYFORGE_CAPTURE_SET", "value", 1);
  ::setenv("TALLYFORGE_CAPTURE_EMPTY", "", 1);
  ::setenv("TALLYFORGE_CAPTURE_BYTES", "caf\xe9", 1);
  ::unsetenv("TALLYFORGE_CAPTURE_UNSET");
  const std::vector<tallyforge::io::EnvCapture> captured =
      tallyforge::io::capture_env({"TALLYFORGE_CAPTURE_UNSET", "TALLYFORGE_CAPTURE_SET",
                                   "TALLYFORGE_CAPTURE_BYTES", "TALLYFORGE_CAPTURE_EMPTY"});
  ::unsetenv("TALLYFORGE_CAPTURE_SET");
  ::unsetenv("TALLYFORGE_CAPTURE_EMPTY");
  ::unsetenv("TALLYFORGE_CAPTURE_BYTES");
  // 0xE9 opens a UTF-8 sequence that the string never finishes, so that variable is reported like
  // the unset one.
  const std::vector<tallyforge::io::EnvCapture> expected = {
      {"TALLYFORGE_CAPTURE_UNSET", std::nullopt},
      {"TALLYFORGE_CAPTURE_SET", "value"},
      {"TALLYFORGE_CAPTURE_BYTES", std::nullopt},
      {"TALLYFORGE_CAPTURE_EMPTY", ""},
  };
  EXPECT_EQ(captured, expected);
}
