// Request dispatch of the app-server daemon: every complete JSON message a
// connection receives is logged, captured, classified (request, notification
// or an answer to the daemon's own approval request) and answered.
//
// handle_daemon_request takes the state mutex itself and holds it for the
// whole handling of one message, every frame and state-file write included,
// so the frames of one request never interleave with another's. The
// handlers below it run with that mutex held.
#pragma once

#include <cstdint>
#include <string>

#include "app/mock_harness/app_server_daemon/state.hpp"

namespace tallyforge::app::mock_harness::daemon {

void handle_daemon_request(const StatePtr& shared, std::uint64_t conn_id, const std::string& text,
                           const json& message);

// Releases, interrupts, shell-command turns and approval answers.
void handle_unsubscribe(DaemonState& state, std::uint64_t conn_id, const json& id,
                        const json& params);
void handle_interrupt(DaemonState& state, std::uint64_t conn_id, const json& id,
                      const json& params);
void handle_shell_command(DaemonState& state, std::uint64_t conn_id, const json& id,
                          const json& params);
void handle_approval_answer(const StatePtr& shared, std::uint64_t conn_id, std::uint64_t request_id,
                            const json& message);

// Ends the connection both ways without a word, as a server that goes away
// would; nothing for an unregistered id.
void hang_up(DaemonState& state, std::uint64_t conn_id);

// "threadId" (or another member) as text: "" unless it is a string.
std::string text_param(const json& params, std::string_view key);

}  // namespace tallyforge::app::mock_harness::daemon
