// A small spawn helper for end-to-end tests: runs a program with an exact
// argument list, an exact environment, a working directory and a standard
// input text, and captures its standard output, standard error and exit
// status, with a time limit (a patience unless a test says otherwise)
// after which the whole process group is killed.
//
// It uses fork/exec and pipes of its own, not the program's process code, so
// a fault there cannot hide itself. Each child runs in its own process
// group. A Process is used from one thread; a destructor kills and reaps a
// child that was never finished.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <string>
#include <vector>

#include "tests/patience.hpp"

namespace tallyforge::e2e {

struct ProcessSpec {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::vector<std::string> env;   // the whole environment, "NAME=value" entries
  std::string stdin_text;         // written in full, then standard input is closed
  std::string cwd;                // empty: the test's own working directory
  // Standard streams the program starts without, or with a standard output
  // whose reader is already gone.
  bool close_stdin = false;
  bool close_stdout = false;
  bool close_stderr = false;
  bool broken_stdout = false;
};

struct ProcessResult {
  std::string out;
  std::string err;
  int exit_code = -1;  // the exit status, or -1 when the process did not exit
  int signal = 0;      // the signal that ended the process, or 0
  bool timed_out = false;
};

class Process {
 public:
  // Starts the program; a failure to start shows as exit code 127 with the
  // reason on the captured standard error.
  explicit Process(const ProcessSpec& spec);
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  ~Process();

  pid_t pid() const { return m_pid; }

  // Feeds standard input, drains both outputs and reaps the process; past
  // `limit` the process group is killed and the result says so.
  ProcessResult finish(std::chrono::milliseconds limit = test_support::patience());

 private:
  void kill_and_reap();

  pid_t m_pid = -1;
  int m_stdin = -1;
  int m_stdout = -1;
  int m_stderr = -1;
  std::string m_stdin_text;
};

// Starts and finishes one process.
ProcessResult run_process(const ProcessSpec& spec,
                          std::chrono::milliseconds limit = test_support::patience());

}  // namespace tallyforge::e2e
