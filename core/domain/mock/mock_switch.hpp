// The switch that turns a start of this program into the built-in mock
// harness: set in the environment (to anything, the empty value included),
// the process plays the harness it stands in for instead of parsing a
// command line.
//
// A run sets it only for the launches of candidates it mocks, and a pooled
// server started for such a candidate carries it too, as part of what tells
// it apart from a real harness's server. Constants only; thread-safe.
#pragma once

#include <string_view>

namespace tallyforge::domain {

inline constexpr std::string_view k_mock_switch_var = "TALLYFORGE_INTERNAL_MOCK_HARNESS";

}  // namespace tallyforge::domain
