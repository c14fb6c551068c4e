// Stream-JSON turn mode: the mock as a harness that stays up across turns.
// It reads one message per standard-input line, answers each turn with one
// result line, and takes a control request as an interrupt of the turn in
// flight. The first turn can be held open until such an interrupt, and the
// result line can be delayed or replaced. Everything received goes to the
// turn log.
//
// Ends the process: status 0 at the end of input or after the first turn
// under MOCK_TURN_ONCE, 2 on a bad MOCK_TURN_RESULT_DELAY_MS. One thread.
#pragma once

#include <string>

namespace tallyforge::app::mock_harness {

[[noreturn]] void mock_turn_mode(const std::string& log_path);

}  // namespace tallyforge::app::mock_harness
