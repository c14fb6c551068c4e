// The `detect` subcommand: probes which harnesses are installed; 1 when --require-available finds
// one missing.
//
// Returns the exit status, or the CoreError the dispatcher prints. This build
// does not have the subsystem yet: the command reports that it is not built.
#pragma once

#include "app/cli/view_args.hpp"
#include "core/domain/errors.hpp"

namespace tallyforge::app {

domain::Result<int> detect_command(const DetectArgs& args);

}  // namespace tallyforge::app
