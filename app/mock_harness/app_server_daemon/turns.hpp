// turn/start on the daemon: checks and numbers the turn, records it, answers
// the requester and plays the scripted turn to the thread's subscribers,
// ending it by the thread's switches (overload, hold file with ticks,
// dispatched command with or without approval, completion, or left open for
// turn/interrupt). A held turn gets a watcher thread that ticks and releases
// it once its hold file exists.
//
// handle_turn_start runs with the state mutex held; the watcher takes it
// only between its 20 ms sleeps.
#pragma once

#include <cstdint>

#include "app/mock_harness/app_server_daemon/state.hpp"

namespace tallyforge::app::mock_harness::daemon {

void handle_turn_start(DaemonState& state, const StatePtr& shared, std::uint64_t conn_id,
                       const json& request_id, const json& params);

}  // namespace tallyforge::app::mock_harness::daemon
