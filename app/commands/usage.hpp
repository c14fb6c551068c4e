// The `usage` subcommand: probes and prints each identity's subscription headroom.
//
// Returns 0 once the report is printed, whatever each identity's headroom;
// an error before probing (selection, configuration, variants, `--bin`) or
// of the printer is the CoreError the dispatcher prints.
#pragma once

#include "app/cli/usage_args.hpp"
#include "core/domain/errors.hpp"

namespace tallyforge::app {

domain::Result<int> usage_command(const UsageArgs& args);

}  // namespace tallyforge::app
