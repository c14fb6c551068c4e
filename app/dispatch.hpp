// The dispatcher: runs the one command that a parsed command line names and
// turns its result into the process exit status.
//
// A command returns an exit status, passed on unchanged, or a CoreError,
// which is written to standard error as "tallyforge: {message}" and a newline
// in one write, giving status 2. This is the only place where an error
// becomes output. `mock-harness` enters the mock harness, whose status is
// returned likewise.
#pragma once

#include "app/cli/cli.hpp"

namespace tallyforge::app {

int dispatch_subcommand(Commands commands);

}  // namespace tallyforge::app
