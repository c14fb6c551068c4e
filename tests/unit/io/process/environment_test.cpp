#include "core/io/process/environment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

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
  EXPECT_EQ(environment.get("C"), "");
  EXPECT_FALSE(environment.get("B").has_value());
}

TEST(Environment, InheritCopiesTheProgramsEnvironment) {
  ::setenv("TALLYFORGE_ENV_TEST", "a=b", 1);
  const Environment environment = Environment::inherit();
  ::unsetenv("TALLYFORGE_ENV_TEST");
  EXPECT_EQ(environment.get("TALLYFORGE_ENV_TEST"), "a=b");
}

}  // namespace
}  // namespace tallyforge::io
