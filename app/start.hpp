// The process start: decides which of three roles a process of this
// executable plays, and runs it.
//
// In order: the shared app-server pool's sweeper (when
// TALLYFORGE_INTERNAL_APP_SERVER_SWEEPER is set), the built-in mock harness
// (when TALLYFORGE_INTERNAL_MOCK_HARNESS is set to anything, the empty value
// included; the command line is then not parsed at all), or the command-line
// program: parse, dispatch, flush standard output. A process with both
// variables set is a sweeper.
#pragma once

namespace tallyforge::app {

// What the runtime does before user_main: ignores SIGPIPE, so a write to a
// closed pipe fails with EPIPE instead of ending the process, and reopens on
// /dev/null any of descriptors 0, 1 and 2 that is closed, so no file the
// program opens later can land on a standard stream's number.
void prepare_process() noexcept;

// Runs the program for argv and returns the process exit status.
int user_main(int argc, char** argv);

}  // namespace tallyforge::app
