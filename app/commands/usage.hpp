// The `usage` subcommand: probes and prints each identity's subscription headroom.
//
// Returns the exit status, or the CoreError the dispatcher prints. This build
// does not have the subsystem yet: the command reports that it is not built.
#pragma once

#include "app/cli/usage_args.hpp"
#include "core/domain/errors.hpp"

namespace tallyforge::app {

domain::Result<int> usage_command(const UsageArgs& args);

}  // namespace tallyforge::app
