// The `config` subcommand: the effective layered configuration, every value
// with the layer (or built-in default) it came from.
//
// Returns the exit status 0, or the CoreError the dispatcher prints (a layer
// that cannot be read or is invalid, a failed write of standard output). It
// only reads; it never writes a file.
#pragma once

#include "app/cli/view_args.hpp"
#include "core/domain/errors.hpp"

namespace tallyforge::app {

domain::Result<int> config_command(const ConfigArgs& args);

}  // namespace tallyforge::app
