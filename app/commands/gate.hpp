// The `gate` subcommand: answers one pre-tool hook event with a deny verdict or nothing.
//
// Returns 0 once past start-up (an unreadable event lets the call proceed), or
// the CoreError the dispatcher prints: an unknown harness or one without a gate.
#pragma once

#include "app/cli/hook_args.hpp"
#include "core/domain/errors.hpp"

namespace tallyforge::app {

domain::Result<int> gate_command(const GateArgs& args);

}  // namespace tallyforge::app
