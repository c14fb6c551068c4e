// The `init` subcommand: writes the commented starter configuration file
// and prints "wrote {path}".
//
// Returns the exit status 0, or the CoreError the dispatcher prints: the
// target exists (nothing is written), the file could not be written, or the
// confirmation line could not be written (the file is in place by then).
#pragma once

#include "app/cli/setup_args.hpp"
#include "core/domain/errors.hpp"

namespace tallyforge::app {

domain::Result<int> init_command(const InitArgs& args);

}  // namespace tallyforge::app
