// The `sync` subcommand: merges the unified settings into each harness's files
// and prints the sync document; under --check, drift exits 1 with a fixed line
// on standard error after the report.
//
// Returns the exit status, or the CoreError the dispatcher prints.
#pragma once

#include "app/cli/setup_args.hpp"
#include "core/domain/errors.hpp"

namespace tallyforge::app {

domain::Result<int> sync_command(const SyncArgs& args);

}  // namespace tallyforge::app
