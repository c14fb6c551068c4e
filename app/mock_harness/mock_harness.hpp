// The built-in mock harness: a deterministic fake harness process, scripted
// by MOCK_* (and CODEX_MOCK_*) environment variables and by its command line.
// The process becomes the mock when TALLYFORGE_INTERNAL_MOCK_HARNESS is set
// (how `run --mock-harness` starts it in place of a harness) or under the
// `mock-harness` subcommand.
//
// mock_harness_main picks one mode in a fixed order and never returns: every
// mode ends the process with its own status (0 normal end, 1 scripted
// failure, 2 unusable scripting variable, 101 fatal stop or failed check).
// It calls none of the program's core logic.
#pragma once

namespace tallyforge::app {

// The mock sees argv[1..]; under the `mock-harness` subcommand its first
// element is therefore "mock-harness".
[[noreturn]] void mock_harness_main(int argc, char** argv);

}  // namespace tallyforge::app
