// The `run` options as the command-line layer of a run: `RunArgs` into the
// engine's `RunRequest`. A pure copy with three merges of flag pairs
// (--stream/--no-stream, --history/--no-history, --mode/--bypass/--no-bypass)
// and the grouping of --resume with --fork. It checks nothing and cannot
// fail; the output format stays with the `run` command for printing.
#pragma once

#include "app/cli/run_args.hpp"
#include "core/domain/run/run_request.hpp"

namespace tallyforge::app {

domain::RunRequest run_args_to_cli_layer(const RunArgs& args);

}  // namespace tallyforge::app
