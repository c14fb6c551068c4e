// The built-in mock harness: a fake harness process scripted by MOCK_*
// environment variables. The start routine enters it when
// TALLYFORGE_INTERNAL_MOCK_HARNESS is set (any value, the empty one
// included), and the dispatcher for the `mock-harness` subcommand. It reads
// the process arguments and environment itself and returns the process exit
// status; the caller ends the process with it.
#pragma once

namespace tallyforge::app {

int mock_harness_main(int argc, char** argv);

}  // namespace tallyforge::app
