// The `mock` subcommand: answers one pre-tool hook event from the mock rules and records it in the
// spy log.
//
// Returns the exit status, or the CoreError the dispatcher prints. This build
// does not have the subsystem yet: the command reports that it is not built.
#pragma once

#include "app/cli/hook_args.hpp"
#include "core/domain/errors.hpp"

namespace tallyforge::app {

domain::Result<int> mock_hook_command(const MockArgs& args);

}  // namespace tallyforge::app
