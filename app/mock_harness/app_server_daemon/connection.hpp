// One WebSocket connection of the daemon, on its own thread: the opening
// handshake (head capped at 16384 bytes, unanswered beyond), registration in
// the state, the frame loop with message assembly (at most 64 MiB), the
// ping-pong fault's held messages, the pre-dispatch delays, and the
// deregistration at the end of reading.
#pragma once

#include "app/mock_harness/app_server_daemon/state.hpp"

namespace tallyforge::app::mock_harness::daemon {

// Serves the accepted socket until the client goes; takes ownership of it.
void websocket_connection(const StatePtr& shared, support::Fd socket);

}  // namespace tallyforge::app::mock_harness::daemon
