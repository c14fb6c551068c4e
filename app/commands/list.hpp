// The `list` subcommand: prints the harness listing.
//
// Returns the exit status, or the CoreError the dispatcher prints. This build
// does not have the subsystem yet: the command reports that it is not built.
#pragma once

#include "app/cli/view_args.hpp"
#include "core/domain/errors.hpp"

namespace tallyforge::app {

domain::Result<int> list_command(const ListArgs& args);

}  // namespace tallyforge::app
