// The `interrupt` subcommand: asks a running controlled turn to stop; 1 when the run refused.
//
// Returns the exit status, or the CoreError the dispatcher prints. This build
// does not have the subsystem yet: the command reports that it is not built.
#pragma once

#include "app/cli/interrupt_args.hpp"
#include "core/domain/errors.hpp"

namespace tallyforge::app {

domain::Result<int> interrupt_command(const InterruptArgs& args);

}  // namespace tallyforge::app
