// Starts a program in a new process group, with its standard streams, working
// directory and a clean signal state, for ChildProcess.
//
// Why not posix_spawn: glibc's maps (and unmaps) a fresh stack for every
// child and sets it up through more steps, about 20 us more per start than
// the same work done here, and `run` starts a harness on every call. The
// child here shares the parent's memory until it execs (clone with CLONE_VM
// and CLONE_VFORK, as posix_spawn does), runs on a stack of its own taken
// from the heap, and makes raw system calls only: no allocation, no lock, no
// signal handler (every signal is blocked from before the clone until the
// child has put each one back to its default action). Steps, in order:
// every signal to its default action, a new process group led by the child,
// the working directory, stdin/stdout/stderr (a descriptor, or /dev/null),
// every other descriptor closed, an empty signal mask, exec. A program
// without a slash is looked for in `search_path` (the caller's PATH) as
// posix_spawnp does: entries in order, an empty one meaning the working
// directory, "permission denied" kept only when no entry has the program,
// and no fallback to /bin/sh for a file that is not an executable.
//
// Failure: the step that failed ("chdir", "exec", ...) and its error number;
// the failed child is reaped before this returns.
// Thread-safe: each start uses only its own plan and stack; other threads go
// on running while the calling thread waits for the child to exec.
#pragma once

#include <sys/types.h>

#include <expected>

#include "core/support/os_error.hpp"

namespace tallyforge::io {

struct StartPlan {
  const char* program = nullptr;      // a path, or a name looked for in search_path
  char* const* argv = nullptr;        // null-terminated
  char* const* envp = nullptr;        // null-terminated
  const char* working_dir = nullptr;  // none: the parent's
  const char* search_path = nullptr;  // none: "/bin:/usr/bin", as glibc has it
  int stdin_fd = -1;                  // -1: /dev/null
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// The new process's pid; it leads its own process group.
std::expected<pid_t, support::OsError> start_process(const StartPlan& plan);

}  // namespace tallyforge::io
