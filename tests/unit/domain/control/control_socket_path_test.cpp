#include "core/domain/control/control_socket_path.hpp"

#include <gtest/gtest.h>

#include "core/domain/errors.hpp"

namespace tallyforge::domain {
namespace {

TEST(ControlSocketPath, SlugHash12) {
  EXPECT_EQ(slug_hash12("a"), "af63dc4c8601");
  EXPECT_EQ(slug_hash12("session"), "3ca2c49553a4");
  EXPECT_EQ(slug_hash12("alpha-beta-gamma-delta"), "de15e100dab1");
}

TEST(ControlSocketPath, FileNameByBudget) {
  struct Case {
    std::size_t budget;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {100, "alpha-beta-gamma-delta.sock"},
      {27, "alpha-beta-gamma-delta.sock"},  // exactly the full name
      {26, "alpha-be-de15e100dab1.sock"},
      {24, "alpha-de15e100dab1.sock"},  // the kept "alpha-" loses its dash
      {19, "a-de15e100dab1.sock"},
      {18, "de15e100dab1.sock"},
      {17, "de15e100dab1.sock"},
      {16, std::nullopt},
      {0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    const std::optional<std::string> name =
        control_socket_file_name("alpha-beta-gamma-delta", c.budget);
    EXPECT_EQ(name, c.name);
    if (name) {
      EXPECT_LE(name->size(), c.budget);
    }
  }
}

TEST(ControlSocketPath, PathInTheStoresControlDirectory) {
  const ControlSocketPath plain = control_socket_path("/s", "review-7");
  EXPECT_EQ(plain.path, "/s/control/review-7.sock");
  EXPECT_TRUE(plain.fits);

  // Two long names sharing a prefix part by their hashes.
  const std::string store = "/" + std::string(70, 'd');
  const ControlSocketPath first =
      control_socket_path(store, "nightly-review-of-the-whole-repo-one");
  const ControlSocketPath second =
      control_socket_path(store, "nightly-review-of-the-whole-repo-two");
  EXPECT_TRUE(first.fits);
  EXPECT_NE(first.path, second.path);
  EXPECT_LT(first.path.native().size(), k_unix_socket_path_limit);

  // A store so deep that not even the hash-only name fits: the hash-only
  // path is returned for the error text.
  const ControlSocketPath deep = control_socket_path("/" + std::string(95, 'd'), "a");
  EXPECT_FALSE(deep.fits);
  EXPECT_EQ(deep.path.filename(), "af63dc4c8601.sock");
  EXPECT_GT(deep.path.native().size() + 1, k_unix_socket_path_limit);
  EXPECT_FALSE(control_socket_path("/" + std::string(200, 'd'), "a").fits);
}

}  // namespace
}  // namespace tallyforge::domain
