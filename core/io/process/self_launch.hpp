// The self-launch mark: a process-wide flag that the start routine sets
// before anything else, in every process that enters through the program's
// own entry. The shared app-server code starts its sweeper process (this
// same executable, started again) only in a process that carries the mark;
// code linked into another program, such as a test, leaves it unset and goes
// on without a sweeper.
//
// Also the path of the running program, for the roles in which the program
// starts itself again (the mock harness standing in for a harness).
//
// Set once, never cleared; thread-safe (an atomic flag).
#pragma once

#include <expected>
#include <string>

#include "core/support/os_error.hpp"

namespace tallyforge::io {

void set_self_launch_mark() noexcept;
bool has_self_launch_mark() noexcept;

// The absolute path of this program's executable (/proc/self/exe).
std::expected<std::string, support::OsError> running_program_path();

}  // namespace tallyforge::io
