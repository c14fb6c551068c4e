// Starting a process that outlives this one: the pool's servers and the
// server sweeper. The child gets a session of its own (so no terminal
// signal or process-group stop of ours reaches it), the null device on
// standard input and output, the given descriptor (or the null device) as
// standard error, the given working directory, only descriptors 0 to 2
// open, an empty signal mask and default dispositions.
//
// Why posix_spawn with POSIX_SPAWN_SETSID: the new session must exist before
// the program runs, and posix_spawn does that in the child without any code
// of ours running between fork and exec. The same spawn closes every
// descriptor from 3 up in the child (addclosefrom_np), which is the "nothing
// leaks into the server" guarantee a close_range(CLOEXEC) loop in a forked
// child would give, without the fork.
//
// Thread-safe: it touches no shared state; reaping the child is the caller's.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/support/os_error.hpp"

namespace tallyforge::io {

struct DetachedStart {
  // Run as given when it holds a "/", else looked up on the search path.
  std::string program;
  std::vector<std::string> argv;
  std::vector<std::string> env;  // NAME=VALUE, the whole environment
  std::filesystem::path cwd;
  int stderr_fd = -1;  // -1: the null device
};

std::expected<pid_t, support::OsError> spawn_detached(const DetachedStart& start);

}  // namespace tallyforge::io
