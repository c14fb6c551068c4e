// The `mock` subcommand: answers one pre-tool hook event from the mock rules and records it in the
// spy log.
//
// Returns 0 once past start-up (a faulty event or spy log never blocks a call),
// or the CoreError the dispatcher prints: an unknown harness, or a rules file
// that cannot be read, is invalid or asks for an action the harness cannot
// express; all of them are found before the event is read.
#pragma once

#include "app/cli/hook_args.hpp"
#include "core/domain/errors.hpp"

namespace tallyforge::app {

domain::Result<int> mock_hook_command(const MockArgs& args);

}  // namespace tallyforge::app
