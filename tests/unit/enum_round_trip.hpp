// Test helper: checks that a value set's members carry the given names in
// declaration order, and that each name reads back to its member.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "core/support/text/enum_names.hpp"

namespace tallyforge::test_support {

template <class E>
void expect_round_trip(std::initializer_list<std::pair<E, std::string_view>> members) {
  std::size_t ordinal = 0;
  for (const auto& [member, name] : members) {
    SCOPED_TRACE(std::string(name));
    EXPECT_EQ(static_cast<std::size_t>(member), ordinal++);
    EXPECT_EQ(support::enum_name(member), name);
    EXPECT_EQ(support::enum_from_name<E>(name), member);
    EXPECT_EQ(support::read_enum_name<E>(name), member);
  }
  EXPECT_EQ(enum_names(E{}).size(), members.size());
}

}  // namespace tallyforge::test_support
