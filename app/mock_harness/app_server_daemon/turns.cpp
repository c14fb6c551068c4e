/*
 * Plays out one scripted turn from its start request: records it, replies, sends the notifications
 * and answer text, then lets it fail, wait for an approval, run a command or finish. The thread's
 * environment selects the branch. A turn held by a file also gets a background watcher, which
 * polls for that file and sends periodic ticks. The watcher takes the state mutex itself on each
 * pass, whereas the handler and its helpers rely on the caller holding it.
 */
#include "app/mock_harness/app_server_daemon/turns.hpp"

#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "app/mock_harness/app_server_daemon/commands.hpp"
#include "app/mock_harness/app_server_daemon/dispatch.hpp"
#include "app/mock_harness/app_server_daemon/threads.hpp"
#include "app/mock_harness/codex_turn_script.hpp"
#include "app/mock_harness/mock_io.hpp"
#include "core/support/json/json_access.hpp"

namespace tallyforge::app::mock_harness::daemon {

namespace {

namespace ja = support::json_access;
using support::Uint128;
using Clock = std::chrono::steady_clock;

// Sets how soon a hold file is noticed and how finely ticks are timed: ticks due within the same
// period go out together.
constexpr std::uint64_t k_watch_period_ms = 20;

json notification(std::string_view method, json params) {
  return json{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
}

json optional_text(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

struct Effective {
  std::string cwd;
  std::optional<std::string> model;
  std::optional<std::string> approval;
  std::optional<std::string> sandbox;
  std::string prompt;
  std::optional<std::string> marker;
};

// A value in the turn's parameters overrides the thread's for this turn only; the thread's
// configuration is not updated. The sandbox comes from sandboxPolicy.type here, unlike the plain
// "sandbox" string used when a thread is opened.
Effective effective_values(const json& params, const ThreadConfig& config) {
  Effective values;
  const std::string* cwd = ja::string_member(params, "cwd");
  values.cwd = cwd != nullptr ? *cwd : config.cwd;
  const std::string* model = ja::string_member(params, "model");
  values.model = model != nullptr ? std::optional(*model) : config.model;
  const std::string* approval = ja::string_member(params, "approvalPolicy");
  values.approval = approval != nullptr ? std::optional(*approval) : config.approval_policy;
  const std::string* sandbox = ja::as_string(ja::path(params, {"sandboxPolicy", "type"}));
  values.sandbox = sandbox != nullptr ? std::optional(*sandbox) : config.sandbox;
  values.prompt = joined_input_texts(ja::member(params, "input"));
  if (const std::string* marker = config.env_entry("TALLYFORGE_DISPATCH_MARKER")) {
    values.marker = *marker;
  }
  return values;
}

// Passed to next_attempt_at to read the counter file, so a corrupt count is fatal and does not
// restart the sequence.
std::uint32_t read_daemon_attempt_count(std::string_view content) {
  return parse_whole_number_u32("MOCK_ATTEMPT_FILE's count", content);
}

// One attempt of the thread's overload counter; true when this turn fails.
bool overloaded_attempt(const ThreadConfig& config) {
  const std::string* limit_text = config.env_entry("MOCK_CODEX_OVERLOAD_ATTEMPTS");
  const std::string* counter = config.env_entry("MOCK_ATTEMPT_FILE");
  // Both variables are needed; with either one missing the turn is served and no attempt is
  // counted.
  if (limit_text == nullptr || counter == nullptr) {
    return false;
  }
  // Takes the next attempt number from the counter file, so this must be called once per turn.
  const std::uint32_t attempt = next_attempt_at(*counter, read_daemon_attempt_count);
  const std::uint32_t limit = parse_whole_number_u32("MOCK_CODEX_OVERLOAD_ATTEMPTS", *limit_text);
  // With a limit of 2, attempts 1 and 2 fail and attempt 3 is served.
  return attempt <= limit;
}

// Does the work of complete_turn separately because a failed turn needs an error notification
// first and the same error inside its turn/completed. The record is updated before the
// notifications that close the turn, and the state file is written last.
void fail_overloaded(DaemonState& state, LoadedThread& thread, const std::string& thread_id,
                     const std::string& turn_id) {
  const json error = codex_overload_error();
  send_to_thread(
      state, thread_id,
      notification(
          "error",
          {{"error", error}, {"threadId", thread_id}, {"turnId", turn_id}, {"willRetry", false}}));
  // turn_id must be a string of the caller's own, not a reference to thread.active_turn, since
  // this reset would destroy it while it is still in use below.
  thread.active_turn.reset();
  if (json* record = find_turn_record(state, turn_id)) {
    (*record)["status"] = "failed";
  }
  send_to_thread(
      state, thread_id,
      notification("turn/completed",
                   {{"threadId", thread_id},
                    {"turn", {{"error", error}, {"id", turn_id}, {"status", "failed"}}}}));
  broadcast_thread_status(state, thread_id, "idle");
  write_daemon_state(state);
}

// Neither frame names a thread properly: the first has a number as threadId, the second has no
// threadId and a null id inside "thread". Both go only to the connection that started the turn,
// whatever the thread's audience.
void send_malformed_frames(DaemonState& state, std::uint64_t conn_id) {
  send_frame(
      state, conn_id,
      notification("item/completed",
                   {{"item", {{"id", "m1"}, {"text", "SMUGGLED-1"}, {"type", "agentMessage"}}},
                    {"threadId", 7}}));
  send_frame(
      state, conn_id,
      notification("item/completed",
                   {{"item", {{"id", "m2"}, {"text", "SMUGGLED-2"}, {"type", "agentMessage"}}},
                    {"thread", {{"id", nullptr}}}}));
}

// Holds copies of all it needs, because the watcher runs on after the request that started it has
// returned. The shared pointer keeps the state and its mutex alive for that time.
struct HeldTurnWatch {
  std::optional<Uint128> tick_ms;
  Clock::time_point started;
  // Doubles as the number of the last tick, which goes into the tick's item id and text.
  Uint128 ticks_sent = 0;
  std::string thread_id;
  std::string turn_id;
  std::string hold_path;
  StatePtr state;
};

void send_due_ticks(DaemonState& state, HeldTurnWatch& watch) {
  // No ticks are wanted when the variable is unset or zero; the test also keeps zero out of the
  // division below.
  if (!watch.tick_ms || *watch.tick_ms == 0) {
    return;
  }
  const auto elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - watch.started).count();
  const Uint128 elapsed = elapsed_ms < 0 ? 0 : static_cast<Uint128>(elapsed_ms);
  // Counts from the start time and not from the last tick, so late polls do not add drift. With a
  // 50 ms tick and 170 ms elapsed, 3 are due; if 1 was sent, the loop sends 2 and 3.
  const Uint128 due = elapsed / *watch.tick_ms;
  while (watch.ticks_sent < due) {
    ++watch.ticks_sent;
    const std::string k = support::to_decimal(watch.ticks_sent);
    send_to_thread(state, watch.thread_id,
                   notification("item/completed", {{"item",
                                                    {{"id", watch.turn_id + "-tick-" + k},
                                                     {"text", "tick " + k},
                                                     {"type", "agentMessage"}}},
                                                   {"threadId", watch.thread_id},
                                                   {"turnId", watch.turn_id}}));
  }
}

void watch_held_turn(HeldTurnWatch watch) {
  for (;;) {
    // Sleeps before locking, and the lock ends with each pass, so other threads can use the state
    // between polls.
    sleep_ms(k_watch_period_ms);
    std::lock_guard lock(watch.state->mutex);
    DaemonState& state = watch.state->state;
    const auto found = state.loaded.find(watch.thread_id);
    // Ends the watch once the thread is unloaded, its turn is over or a newer turn has taken its
    // place. An empty active_turn also compares unequal. Without this test, ticks would go out for
    // a finished turn.
    if (found == state.loaded.end() || found->second.active_turn != watch.turn_id) {
      return;
    }
    send_due_ticks(state, watch);
    struct stat info {};
    // The watch ends when the file appears, whether or not the turn completes. With an approval
    // pending or a command running, check_turn_release leaves the turn active, and a later call
    // has to complete it.
    if (::stat(watch.hold_path.c_str(), &info) == 0) {
      check_turn_release(state, watch.thread_id);
      write_daemon_state(state);
      return;
    }
  }
}

// The tick setting is parsed here and not on the watcher thread, so a bad value stops the process
// before a watcher exists.
void start_watch(const StatePtr& shared, const ThreadConfig& config, const std::string& thread_id,
                 const std::string& turn_id, const std::string& hold_path) {
  HeldTurnWatch watch;
  if (const std::string* tick = config.env_entry("MOCK_CODEX_TICK_MS")) {
    watch.tick_ms = parse_whole_number_u128("MOCK_CODEX_TICK_MS", *tick);
  }
  watch.started = Clock::now();
  watch.thread_id = thread_id;
  watch.turn_id = turn_id;
  watch.hold_path = hold_path;
  watch.state = shared;
  (void)start_kept_thread(
      [watch = std::move(watch)]() mutable { watch_held_turn(std::move(watch)); });
}

// Leaves the turn waiting: while pending_approval is set, check_turn_release does not complete it.
// Request ids come from one counter for the whole daemon, so approvals of different threads do not
// share an id.
void request_approval(DaemonState& state, LoadedThread& thread, std::uint64_t conn_id,
                      const std::string& thread_id, const std::string& turn_id,
                      const std::string& command) {
  const std::uint64_t request = state.next_request_id++;
  thread.pending_approval = request;
  state.approvals.push_back(json{
      {"answers", json::array()}, {"owner", conn_id}, {"request", request}, {"thread", thread_id}});
  // Done before the request goes out, so the read side is already shut when the client can first
  // answer. Only reading is shut, since the request still has to be written to the same socket.
  if (thread.config.has_env("MOCK_CODEX_SHUT_READ_ON_APPROVAL")) {
    if (const auto found = state.connections.find(conn_id); found != state.connections.end()) {
      found->second.read_shut = true;
      Writer& writer = *found->second.writer;
      // This lock must end with the block: send_to_thread below may write to the same connection,
      // and send_frame takes this mutex again, which would deadlock.
      std::lock_guard lock(writer.mutex);
      (void)::shutdown(writer.fd.get(), SHUT_RD);
    }
  }
  send_to_thread(state, thread_id,
                 json{{"id", request},
                      {"jsonrpc", "2.0"},
                      {"method", "item/commandExecution/requestApproval"},
                      {"params",
                       {{"command", command},
                        {"itemId", turn_id + "-command"},
                        {"threadId", thread_id},
                        {"turnId", turn_id}}}});
  write_daemon_state(state);
}

}  // namespace

// The order is what clients and watchers observe: record, reply, turn/started, active status, then
// the content and the outcome. Every notification after the reply can therefore refer to a turn id
// the caller has already received.
void handle_turn_start(DaemonState& state, const StatePtr& shared, std::uint64_t conn_id,
                       const json& request_id, const json& params) {
  const std::string thread_id = text_param(params, "threadId");
  const auto found = state.loaded.find(thread_id);
  if (found == state.loaded.end()) {
    send_error(state, conn_id, request_id, "thread not found: " + thread_id);
    return;
  }
  LoadedThread& thread = found->second;
  // Checked before the counter moves, so a refused request uses no turn number and leaves no turn
  // record.
  if (refused_by_thread(state, conn_id, request_id, "turn/start", thread.config)) {
    return;
  }
  ++thread.turn_count;
  // Thread "t1" gets "t1-turn-1", then "t1-turn-2". Item ids are built from this by adding a
  // suffix such as "-message" or "-command".
  const std::string turn_id = thread_id + "-turn-" + std::to_string(thread.turn_count);
  // Replaces any earlier active turn, whose watcher then sees a different id and stops.
  thread.active_turn = turn_id;
  // The hold and command pointers used further down point into this copy, so they do not depend on
  // the loaded entry staying unchanged.
  const ThreadConfig config = thread.config;
  const Effective values = effective_values(params, config);

  state.turns.push_back(json{{"approval", optional_text(values.approval)},
                             {"conn", conn_id},
                             {"cwd", values.cwd},
                             {"input", values.prompt},
                             {"marker", optional_text(values.marker)},
                             {"model", optional_text(values.model)},
                             {"sandbox", optional_text(values.sandbox)},
                             {"thread", thread_id},
                             {"turn", turn_id}});
  if (state.fault_is("slow-turn-reply")) {
    // The turn is on record (a watcher sees it open) a second before its id
    // goes back: a stop that lands in between must still interrupt it.
    write_daemon_state(state);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  send_result(state, conn_id, request_id,
              json{{"turn", {{"id", turn_id}, {"status", "inProgress"}}}});
  send_to_thread(
      state, thread_id,
      notification("turn/started", {{"threadId", thread_id}, {"turn", {{"id", turn_id}}}}));
  broadcast_thread_status(state, thread_id, "active");
  if (state.fault_is("malformed-thread-frames")) {
    send_malformed_frames(state, conn_id);
  }
  json rollout{{"cwd", values.cwd},
               {"model", optional_text(values.model)},
               {"sandbox", optional_text(values.sandbox)},
               {"type", "turn_context"}};
  if (state.fault_is("rollout-env")) {
    rollout["env"] = json(config.env);
  }
  append_rollout(thread_id, rollout);

  // Tested after the turn has been announced, so clients see it start and then fail, with no
  // answer text in between.
  if (overloaded_attempt(config)) {
    fail_overloaded(state, thread, thread_id, turn_id);
    return;
  }
  const std::string text = config.has_env("MOCK_CODEX_ECHO_PROMPT")
                               ? values.prompt
                               : std::string(k_codex_default_answer);
  // The delta carries the entire text in one piece, and the completed item repeats it under the
  // same item id.
  send_to_thread(state, thread_id,
                 notification("item/agentMessage/delta", {{"delta", text},
                                                          {"itemId", turn_id + "-message"},
                                                          {"threadId", thread_id},
                                                          {"turnId", turn_id}}));
  send_to_thread(
      state, thread_id,
      notification(
          "item/completed",
          {{"item", {{"id", turn_id + "-message"}, {"text", text}, {"type", "agentMessage"}}},
           {"threadId", thread_id},
           {"turnId", turn_id}}));
  if (config.has_env("MOCK_CODEX_TOOL_EVENTS")) {
    // Each frame is taken by value because its threadId is rewritten to this thread before
    // sending.
    for (json frame : captured_tool_frames()) {
      frame["params"]["threadId"] = thread_id;
      send_to_thread(state, thread_id, frame);
    }
  }
  // Started before the command or approval branch, so those turns are watched too. The watcher
  // cannot act until the caller releases the state mutex.
  if (const std::string* hold = config.env_entry("MOCK_CODEX_HOLD_UNTIL")) {
    start_watch(shared, config, thread_id, turn_id, *hold);
  }
  if (const std::string* command = config.env_entry("MOCK_CODEX_RUN_COMMAND")) {
    // This switch has an effect only together with MOCK_CODEX_RUN_COMMAND. It returns at once
    // because request_approval has already written the state, and the turn cannot be released
    // while the approval is pending.
    if (config.has_env("MOCK_CODEX_REQUEST_APPROVAL")) {
      request_approval(state, thread, conn_id, thread_id, turn_id, *command);
      return;
    }
    run_dispatched_command(state, shared, thread_id, turn_id, *command, values.cwd, values.sandbox);
  }
  // A turn with nothing outstanding may finish within its own start request. complete_turn writes
  // the state itself; the write below also covers a turn that stays active.
  check_turn_release(state, thread_id);
  write_daemon_state(state);
}

}  // namespace tallyforge::app::mock_harness::daemon
