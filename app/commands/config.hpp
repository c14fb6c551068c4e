// The `config` subcommand: prints the effective layered configuration.
//
// Returns the exit status, or the CoreError the dispatcher prints. This build
// does not have the subsystem yet: the command reports that it is not built.
#pragma once

#include "app/cli/view_args.hpp"
#include "core/domain/errors.hpp"

namespace tallyforge::app {

domain::Result<int> config_command(const ConfigArgs& args);

}  // namespace tallyforge::app
