// The `sync` subcommand: merges the unified settings into each harness's files; 1 when --check
// finds drift.
//
// Returns the exit status, or the CoreError the dispatcher prints. This build
// does not have the subsystem yet: the command reports that it is not built.
#pragma once

#include "app/cli/setup_args.hpp"
#include "core/domain/errors.hpp"

namespace tallyforge::app {

domain::Result<int> sync_command(const SyncArgs& args);

}  // namespace tallyforge::app
