// ACP agent: the mock as a harness speaking ACP (JSON-RPC 2.0, one message
// per line on standard input and output). It answers the handshake, opens a
// session, answers a prompt by asking the client for a tool permission, and
// ends the turn when the permission is answered (MOCK_ACP_COMPLETE_TURN) or
// when the client cancels, with a cancellation notice as its only answer
// chunk unless MOCK_ACP_QUIET_CANCEL (or, with MOCK_ACP_STAY_AFTER_CANCEL,
// waits for the next prompt after a cancel). Every line received goes to the agent log.
//
// Ends the process with status 0 (after a cancel unless told to stay, a
// completed turn or the end of input). One thread.
#pragma once

#include <string>

namespace tallyforge::app::mock_harness {

[[noreturn]] void mock_acp_agent(const std::string& log_path);

}  // namespace tallyforge::app::mock_harness
