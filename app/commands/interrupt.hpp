// The `interrupt` subcommand: asks a running controlled turn to stop; 1 when the run refused.
//
// Returns the exit status (0 served, 1 refused, the answer printed either
// way), or the CoreError the dispatcher prints.
#pragma once

#include "app/cli/interrupt_args.hpp"
#include "core/domain/errors.hpp"

namespace tallyforge::app {

domain::Result<int> interrupt_command(const InterruptArgs& args);

}  // namespace tallyforge::app
