// The `run` subcommand: runs a prompt across the selected harnesses and prints the report.
//
// Returns the exit status, or the CoreError the dispatcher prints. This build
// does not have the subsystem yet: the command reports that it is not built.
#pragma once

#include "app/cli/run_args.hpp"
#include "core/domain/errors.hpp"

namespace tallyforge::app {

domain::Result<int> run_command(const RunArgs& args);

}  // namespace tallyforge::app
