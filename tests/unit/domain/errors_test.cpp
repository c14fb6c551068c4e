#include "core/domain/errors.hpp"

#include <gtest/gtest.h>

namespace tallyforge::domain {
namespace {

TEST(SystemError, RendersMessageWithErrorNumber) {
  EXPECT_EQ(SystemError::from_errno(2).text(), "No such file or directory (os error 2)");
  EXPECT_EQ(SystemError::from_message("broken").text(), "broken");
}

}  // namespace
}  // namespace tallyforge::domain
