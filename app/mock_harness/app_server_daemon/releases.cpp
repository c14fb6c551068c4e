// The handlers that end things on the daemon: a client releasing a thread,
// interrupting its turn, asking for a shell-command turn (only played, never
// run), and answering an approval request the daemon sent during a turn
// (which may start the turn's command).
#include <sys/socket.h>

#include "app/mock_harness/app_server_daemon/commands.hpp"
#include "app/mock_harness/app_server_daemon/dispatch.hpp"
#include "app/mock_harness/app_server_daemon/threads.hpp"
#include "core/support/json/json_access.hpp"

namespace tallyforge::app::mock_harness::daemon {

namespace {

namespace ja = support::json_access;

// The turn id comes from the thread id alone, so repeated shell turns of one thread share it.
// Without a status the member is left out, as in the started frame.
json shell_turn_frame(std::string_view method, const std::string& thread_id,
                      std::optional<std::string_view> status) {
  json turn{{"id", thread_id + "-shell"}};
  if (status) {
    turn["status"] = *status;
  }
  return json{{"jsonrpc", "2.0"},
              {"method", method},
              {"params", {{"threadId", thread_id}, {"turn", std::move(turn)}}}};
}

// Only sends the two frames: the thread's active turn and turn records are not touched here.
void play_shell_turn(DaemonState& state, const std::string& thread_id, std::string_view status) {
  send_to_thread(state, thread_id, shell_turn_frame("turn/started", thread_id, std::nullopt));
  send_to_thread(state, thread_id, shell_turn_frame("turn/completed", thread_id, status));
}

}  // namespace

void hang_up(DaemonState& state, std::uint64_t conn_id) {
  const auto found = state.connections.find(conn_id);
  if (found == state.connections.end()) {
    return;
  }
  Writer& writer = *found->second.writer;
  // The writer's lock keeps the shutdown from cutting into work done under it by another thread.
  // The descriptor is shut down, not closed, and the connection stays in the table; it is
  // deregistered when its reading ends.
  std::lock_guard lock(writer.mutex);
  (void)::shutdown(writer.fd.get(), SHUT_RDWR);
}

void handle_unsubscribe(DaemonState& state, std::uint64_t conn_id, const json& id,
                        const json& params) {
  const std::string thread_id = text_param(params, "threadId");
  const auto found = state.loaded.find(thread_id);
  // Refusal comes before the subscriber is removed and before the release is recorded, so it
  // changes nothing.
  if (found != state.loaded.end() &&
      found->second.config.has_env("MOCK_CODEX_UNSUBSCRIBE_REFUSE")) {
    send_error(state, conn_id, id, "the mock refuses to release " + thread_id);
    return;
  }
  std::string status = "notLoaded";
  if (found != state.loaded.end()) {
    // The erase count tells whether this connection was subscribed; a second release of the same
    // thread therefore gives "notSubscribed" if the thread is still loaded.
    status = found->second.subscribers.erase(conn_id) > 0 ? "unsubscribed" : "notSubscribed";
  }
  // Overrides the reported status after the subscriber has already been removed. It also fails the
  // unload test below, so the thread stays loaded.
  if (state.fault_is("unsubscribe-odd-status")) {
    status = "pending";
  }
  state.releases.push_back(json{{"conn", conn_id}, {"status", status}, {"thread", thread_id}});
  send_result(state, conn_id, id, json{{"status", status}});
  // Testing the status first guarantees that the iterator is valid. The thread is unloaded at once
  // only when its last subscriber has left and no unload delay is set. The closed notice goes
  // straight to the releasing connection, since no subscriber remains to receive it.
  if (status == "unsubscribed" && !state.ignore_unsubscribe && found->second.subscribers.empty() &&
      found->second.config.unload_delay_secs == 0) {
    state.loaded.erase(found);
    send_frame(state, conn_id,
               json{{"jsonrpc", "2.0"},
                    {"method", "thread/closed"},
                    {"params", {{"threadId", thread_id}}}});
  }
  write_daemon_state(state);
}

void handle_interrupt(DaemonState& state, std::uint64_t conn_id, const json& id,
                      const json& params) {
  const std::string thread_id = text_param(params, "threadId");
  const std::string turn_id = text_param(params, "turnId");
  // Recorded and written before any check, so interrupts that are refused or left unanswered show
  // up in the state file too.
  state.interrupts.push_back(json{{"conn", conn_id}, {"thread", thread_id}, {"turn", turn_id}});
  write_daemon_state(state);
  const auto found = state.loaded.find(thread_id);
  if (found == state.loaded.end()) {
    send_error(state, conn_id, id, "thread not found: " + thread_id);
    return;
  }
  const LoadedThread& thread = found->second;
  if (thread.config.has_env("MOCK_CODEX_INTERRUPT_SILENT")) {
    return;
  }
  if (thread.config.has_env("MOCK_CODEX_INTERRUPT_THREAD_NOT_FOUND")) {
    send_error(state, conn_id, id, "thread not found: " + thread_id);
    return;
  }
  if (thread.config.has_env("MOCK_CODEX_INTERRUPT_AT_TURN_END") && thread.active_turn) {
    // Codex at the edge of an answer: the turn completes on its own just as
    // the interrupt arrives, which then finds nothing to interrupt.
    complete_turn(state, thread_id, "completed");
    send_error(state, conn_id, id, "no active turn to interrupt");
    return;
  }
  // With no active turn, only a thread whose turn count is zero gets the error; otherwise no reply
  // is sent at all.
  if (!thread.active_turn) {
    if (thread.turn_count == 0) {
      send_error(state, conn_id, id, "no active turn to interrupt");
    }
    return;
  }
  // A missing turnId reads as "" and ends here as well; the active turn carries on.
  if (*thread.active_turn != turn_id) {
    send_error(state, conn_id, id,
               "expected active turn id " + turn_id + " but found " + *thread.active_turn);
    return;
  }
  // The reply goes out before the turn is completed, so the client sees its interrupt accepted
  // ahead of the turn's end.
  send_result(state, conn_id, id, json::object());
  complete_turn(state, thread_id, "interrupted");
}

// The command in the params is never read. Normally the empty reply comes first and the turn
// frames after it; the faults drop the frames, the reply or both, or swap their order.
void handle_shell_command(DaemonState& state, std::uint64_t conn_id, const json& id,
                          const json& params) {
  const std::string thread_id = text_param(params, "threadId");
  if (!state.loaded.contains(thread_id)) {
    send_error(state, conn_id, id, "thread not found: " + thread_id);
    return;
  }
  if (state.fault_is("shell-no-completion")) {
    send_result(state, conn_id, id, json::object());
  } else if (state.fault_is("refuse-shell")) {
    send_error(state, conn_id, id, "the mock refuses thread/shellCommand");
  } else if (state.fault_is("silent-shell")) {
    // Nothing at all: the client is left waiting.
  } else if (state.fault_is("shell-hangup")) {
    hang_up(state, conn_id);
  } else if (state.fault_is("shell-completes-first")) {
    play_shell_turn(state, thread_id, "completed");
    send_result(state, conn_id, id, json::object());
  } else {
    send_result(state, conn_id, id, json::object());
    play_shell_turn(state, thread_id, state.fault_is("fail-shell") ? "failed" : "completed");
  }
}

// An answer is noted on the approval's record whichever connection sends it, but acts only if it
// comes from the owner while that request is still pending. If connection 3 owns request 7, an
// "approved" from connection 4 is just recorded; the same from 3 can start the command, and a
// repeat from 3 is again only recorded.
void handle_approval_answer(const StatePtr& shared, std::uint64_t conn_id, std::uint64_t request_id,
                            const json& message) {
  DaemonState& state = shared->state;
  const json* found_decision = ja::path(message, {"result", "decision"});
  const json decision = found_decision != nullptr ? *found_decision : json(nullptr);
  json* record = nullptr;
  for (json& candidate : state.approvals) {
    if (candidate.is_object() && ja::as_uint64(ja::member(candidate, "request")) == request_id) {
      record = &candidate;
      break;
    }
  }
  // An answer to an unknown request leaves no trace in the approvals and skips the state write.
  if (record == nullptr) {
    return;
  }
  if (record->contains("answers") && record->at("answers").is_array()) {
    record->at("answers").push_back(json{{"conn", conn_id}, {"decision", decision}});
  }
  const std::string thread_id = text_param(*record, "thread");
  const bool from_owner = ja::as_uint64(ja::member(*record, "owner")) == conn_id;
  const auto loaded = state.loaded.find(thread_id);
  if (loaded != state.loaded.end() && from_owner && loaded->second.pending_approval == request_id) {
    loaded->second.pending_approval.reset();
    // The turn id and config are copied so that the command start below does not lean on the
    // loaded entry, which the calls could change. The command pointer refers into the copied
    // config and lives as long as it does.
    const std::optional<std::string> active = loaded->second.active_turn;
    const ThreadConfig config = loaded->second.config;
    const std::string* command = config.env_entry("MOCK_CODEX_RUN_COMMAND");
    if (command != nullptr && active && decision == json("approved")) {
      std::string cwd = config.cwd;
      // A directory recorded for the turn itself takes precedence over the thread's.
      if (json* turn = find_turn_record(state, *active)) {
        if (const std::string* recorded = ja::string_member(*turn, "cwd")) {
          cwd = *recorded;
        }
      }
      run_dispatched_command(state, shared, thread_id, *active, *command, cwd, config.sandbox);
    }
    // Reached for a denial or a missing command too, since the turn is no longer waiting on this
    // approval.
    check_turn_release(state, thread_id);
  }
  write_daemon_state(state);
}

}  // namespace tallyforge::app::mock_harness::daemon
