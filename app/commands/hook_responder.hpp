// What `gate` and `mock` share: the unknown-harness error, reading the one
// hook event from standard input and writing the verdict line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/domain/errors.hpp"

namespace tallyforge::app {

// "unknown harness id `{id}`. valid ids: ..." with the eight registry ids.
domain::CoreError unknown_hook_harness(std::string_view id);

// Standard input to its end; none when it cannot be read or is not UTF-8.
std::optional<std::string> read_hook_event();

// The verdict and a newline on standard output; a failed write is ignored
// (the responder never fails after start-up).
void write_verdict(std::string_view verdict);

}  // namespace tallyforge::app
