// The daemon's conversation threads: a thread's configuration from request
// parameters, loading a thread for a connection (with its per-thread file,
// its rollout record and the connection's capture file), the audience of a
// thread's notifications, and completing a thread's active turn.
//
// Every function runs with the state mutex held by its caller (see
// state.hpp); file errors are ignored.
#pragma once

#include <optional>
#include <string>

#include "app/mock_harness/app_server_daemon/state.hpp"

namespace tallyforge::app::mock_harness::daemon {

ThreadConfig thread_config_from_params(const json& params, const ThreadConfig* base);
std::string thread_model(const json& params, const ThreadConfig& config);
std::optional<ThreadConfig> find_thread_config(const DaemonState& state,
                                               const std::string& thread_id);

// Answers request `id` of `method` with an error when the thread's
// environment scripts that refusal (MOCK_RPC_REFUSE, MOCK_RPC_ERROR); false
// when it does not and the request is to be served.
bool refused_by_thread(DaemonState& state, std::uint64_t conn_id, const json& id,
                       std::string_view method, const ThreadConfig& config);

void open_thread(DaemonState& state, std::uint64_t conn_id, const std::string& thread_id,
                 ThreadConfig config, bool resumed);

// The thread's subscribers, or every connection under the broadcast switch.
void send_to_thread(DaemonState& state, const std::string& thread_id, const json& value);
// thread/status/changed to every connection.
void broadcast_thread_status(DaemonState& state, const std::string& thread_id,
                             std::string_view status_type);

void complete_turn(DaemonState& state, const std::string& thread_id, std::string_view status);
// Completes the active turn when the thread's switches release it and
// nothing is outstanding (no approval pending, no command running).
void check_turn_release(DaemonState& state, const std::string& thread_id);

// The thread's writer file under $CODEX_HOME/sessions, flock'ed for as long
// as the returned descriptor lives; none without CODEX_HOME or when another
// process holds it.
support::Fd take_thread_writer(const std::string& thread_id);

// One line of $CODEX_HOME/sessions/rollout-{thread id}.jsonl.
void append_rollout(const std::string& thread_id, const json& value);

// The newest turn record of `turn_id`, or null.
json* find_turn_record(DaemonState& state, std::string_view turn_id);

}  // namespace tallyforge::app::mock_harness::daemon
