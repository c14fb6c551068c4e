// The `list` subcommand: prints every harness with its capabilities, an
// example command line and its configured variants.
//
// Returns the exit status 0, or the CoreError the dispatcher prints (a
// configuration that cannot be loaded, a failed write of standard output).
#pragma once

#include "app/cli/view_args.hpp"
#include "core/domain/errors.hpp"

namespace tallyforge::app {

domain::Result<int> list_command(const ListArgs& args);

}  // namespace tallyforge::app
