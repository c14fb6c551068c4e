// The `run` subcommand: runs a prompt across the selected harnesses and prints the report.
//
// Returns the run's exit status (0 succeeded, 1 did not), or the CoreError the
// dispatcher prints with status 2: a refused run, a report that could not be
// written, or a closing step that failed after the report was printed.
#pragma once

#include "app/cli/run_args.hpp"
#include "core/domain/errors.hpp"

namespace tallyforge::app {

domain::Result<int> run_command(const RunArgs& args);

}  // namespace tallyforge::app
