// The `gate` subcommand: answers one pre-tool hook event with a deny verdict or nothing.
//
// Returns the exit status, or the CoreError the dispatcher prints. This build
// does not have the subsystem yet: the command reports that it is not built.
#pragma once

#include "app/cli/hook_args.hpp"
#include "core/domain/errors.hpp"

namespace tallyforge::app {

domain::Result<int> gate_command(const GateArgs& args);

}  // namespace tallyforge::app
