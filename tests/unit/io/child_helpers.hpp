// Small helpers shared by the process tests: shell commands, patient
// deadlines and a subreaper scope that lets a test wait for its grandchildren.
#pragma once

#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "core/io/process/child_process.hpp"
#include "tests/patience.hpp"

namespace tallyforge::io::testing {

// How long a test waits for something that happens at once unless the code
// is broken; never a bound on speed.
using test_support::patience;
using test_support::patient_deadline;

inline Command shell(const std::string& script, StdinMode stdin_mode = StdinMode::null_device) {
  Command command;
  command.program = "/bin/sh";
  command.args = {"-c", script};
  command.environment = Environment::inherit();
  command.stdin_mode = stdin_mode;
  return command;
}

// The next stdout line of a child that is known to print one.
inline std::string expect_line(PipedChild& child) {
  NextLine line = next_stdout_line(child, patient_deadline());
  return line.kind == NextLine::Kind::line ? std::string(line.bytes) : "<no line>";
}

// Makes this process the reaper of orphaned descendants for the scope, so a
// test can waitpid() for a grandchild whose parent died. At the end of the
// scope every remaining child is collected, so use it only where the test's
// own handles are finished by then.
class SubreaperScope {
 public:
  SubreaperScope() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~SubreaperScope() {
    while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  SubreaperScope(const SubreaperScope&) = delete;
  SubreaperScope& operator=(const SubreaperScope&) = delete;
};

// Waits for a (re-parented) descendant and tells whether a signal ended it.
inline bool ended_by_signal(pid_t pid, int* signal_number = nullptr) {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got != pid || !WIFSIGNALED(status)) return false;
  if (signal_number != nullptr) *signal_number = WTERMSIG(status);
  return true;
}

}  // namespace tallyforge::io::testing
