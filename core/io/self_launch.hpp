// The self-launch mark: a process-wide flag that the start routine sets
// before anything else, in every process that enters through the program's
// own entry. The shared app-server code starts its sweeper process (this
// same executable, started again) only in a process that carries the mark;
// code linked into another program, such as a test, leaves it unset and goes
// on without a sweeper.
//
// Set once, never cleared; thread-safe (an atomic flag).
#pragma once

namespace tallyforge::io {

void set_self_launch_mark() noexcept;
bool has_self_launch_mark() noexcept;

}  // namespace tallyforge::io
