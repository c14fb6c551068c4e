// The version the core library names to the programs it talks to: the
// client information of every JSON-RPC initialize request, the HTTP
// User-Agent, and a run report built without the command line's version.
//
// It is not the command line's own version (the project version that
// `--version` prints): peers see the core's version, so every place that
// names it reads this one constant. Constants only; thread-safe.
#pragma once

#include <string_view>

namespace tallyforge::domain {

inline constexpr std::string_view k_core_version = "0.28.1";

}  // namespace tallyforge::domain
