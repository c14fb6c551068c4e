/*
 * Checks the messages for a harness that could not be started and for one that a signal ended. The
 * spawn message joins the harness name, the system's error text and number, and a suggestion
 * chosen from the error. The signal message gives both number and name. The expected error texts
 * and numbers are those of Linux.
 */
#include "core/domain/run/attempt_outcome.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>

namespace tallyforge::domain {
namespace {

TEST(AttemptOutcome, SpawnFailuresSuggestWhatFitsTheError) {
  struct Case {
    // Holds the errno value and the operation that failed. Both matter: ENOENT from posix_spawn
    // points to the binary, but from chdir to the working directory.
    support::OsError error;
    std::string expected;
  };
  const std::string exec_hint =
      ". Suggestion: check the binary exists and is executable (try `tallyforge detect`)";
  // The last two rows are the plain cases. EIO has no suggestion that fits, so the text ends after
  // the number. Code 0 means there is no system error to describe, so the operation text stands
  // alone, without "(os error 0)".
  const Case cases[] = {
      {{ENOENT, "posix_spawn"},
       "failed to spawn `claude`: No such file or directory (os error 2)" + exec_hint},
      {{EACCES, "posix_spawn"},
       "failed to spawn `claude`: Permission denied (os error 13)" + exec_hint},
      {{ENOEXEC, "posix_spawn"},
       "failed to spawn `claude`: Exec format error (os error 8)" + exec_hint},
      {{ENOENT, "chdir"},
       "failed to spawn `claude`: No such file or directory (os error 2). Suggestion: check the "
       "working directory exists and may be entered (--cwd)"},
      {{E2BIG, "posix_spawn"},
       "failed to spawn `claude`: Argument list too long (os error 7). Suggestion: shorten the "
       "system prompt or the extra arguments: together they are longer than the system lets one "
       "command line be"},
      {{EMFILE, "pipe2"},
       "failed to spawn `claude`: Too many open files (os error 24). Suggestion: raise the "
       "open-file limit (ulimit -n) or lower --max-parallel"},
      {{EAGAIN, "posix_spawn"},
       "failed to spawn `claude`: Resource temporarily unavailable (os error 11). Suggestion: "
       "lower --max-parallel, or try again when the system has processes and memory to spare"},
      {{EIO, "posix_spawn"}, "failed to spawn `claude`: Input/output error (os error 5)"},
      {{0, "child stdout was not piped"}, "failed to spawn `claude`: child stdout was not piped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(spawn_failure_text("claude", c.error), c.expected);
  }
}

TEST(AttemptOutcome, KilledBySignalNamesTheSignal) {
  EXPECT_EQ(killed_by_signal_text("codex", SIGKILL),
            "harness `codex` was killed by signal 9 (SIGKILL)");
  EXPECT_EQ(killed_by_signal_text("goose", SIGSEGV),
            "harness `goose` was killed by signal 11 (SIGSEGV)");
  // SIGRTMIN is a run-time value in glibc, so the expected number has to be computed, and the name
  // is given relative to it rather than as a fixed signal name.
  EXPECT_EQ(
      killed_by_signal_text("goose", SIGRTMIN + 2),
      "harness `goose` was killed by signal " + std::to_string(SIGRTMIN + 2) + " (SIGRTMIN+2)");
}

}  // namespace
}  // namespace tallyforge::domain
