// The `history` subcommand: runs the chosen history subcommand; 1 when a history id is missing from
// its day's index segment.
//
// Returns the exit status, or the CoreError the dispatcher prints. This build
// does not have the subsystem yet: the command reports that it is not built.
#pragma once

#include "app/cli/history_args.hpp"
#include "core/domain/errors.hpp"

namespace tallyforge::app {

domain::Result<int> history_command(const HistoryArgs& args);

}  // namespace tallyforge::app
