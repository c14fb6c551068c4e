// The `init` subcommand: writes the starter configuration file.
//
// Returns the exit status, or the CoreError the dispatcher prints. This build
// does not have the subsystem yet: the command reports that it is not built.
#pragma once

#include "app/cli/setup_args.hpp"
#include "core/domain/errors.hpp"

namespace tallyforge::app {

domain::Result<int> init_command(const InitArgs& args);

}  // namespace tallyforge::app
