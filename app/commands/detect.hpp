// The `detect` subcommand: which harness executables are installed, with the
// version each reports.
//
// Returns 0, or 1 when --require-available finds a harness missing (after
// the report, with one line on standard error), or the CoreError the
// dispatcher prints (selection, configuration, variant or --bin errors, a
// failed write of standard output).
#pragma once

#include <string_view>

#include "app/cli/view_args.hpp"
#include "core/domain/errors.hpp"

namespace tallyforge::app {

inline constexpr std::string_view k_harness_missing_line =
    "tallyforge: one or more requested harnesses are not installed\n";

domain::Result<int> detect_command(const DetectArgs& args);

}  // namespace tallyforge::app
