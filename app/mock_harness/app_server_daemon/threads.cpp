/*
 * Keeps the daemon's conversation threads: builds their configuration, loads them for connections,
 * chooses who hears their notifications and ends their turns. A request's parameters are layered
 * over an optional base configuration, and open_thread adds the daemon's own variables, registers
 * the result as both loaded and known, and leaves records on disk. Those records let
 * find_thread_config recover a thread that is not in memory. Turns end through complete_turn,
 * which check_turn_release calls once the thread's switches and outstanding work allow it.
 */
#include "app/mock_harness/app_server_daemon/threads.hpp"

#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "app/mock_harness/codex_cli.hpp"
#include "app/mock_harness/mock_common.hpp"
#include "app/mock_harness/mock_io.hpp"
#include "app/mock_harness/rpc_refusal.hpp"
#include "core/support/json/json_access.hpp"
#include "core/support/json/json_read.hpp"
#include "core/support/json/json_write.hpp"

extern char** environ;

namespace tallyforge::app::mock_harness::daemon {

namespace {

namespace ja = support::json_access;

constexpr std::string_view k_codex_prefix = "MOCK_CODEX_";
constexpr std::string_view k_capture_variable = "MOCK_CODEX_APP_SERVER_LOG";
constexpr std::string_view k_default_model = "mock-codex-default";

// A member that is absent or not a string leaves the field alone, so the inherited value survives.
void replace_if_string(const json& params, std::string_view key, std::string& field) {
  if (const std::string* text = ja::string_member(params, key)) {
    field = *text;
  }
}

void replace_if_string(const json& params, std::string_view key,
                       std::optional<std::string>& field) {
  if (const std::string* text = ja::string_member(params, key)) {
    field = *text;
  }
}

json optional_text(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

// The daemon's own MOCK_CODEX_ variables, for threads whose request did not
// set them; the capture log stays per request.
void merge_own_variables(ThreadConfig& config) {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, equals);
    // Text that is not valid UTF-8 is skipped because the environment may later be written out as
    // JSON, which cannot carry it.
    if (name.size() < k_codex_prefix.size() || !name.starts_with(k_codex_prefix) ||
        name == k_capture_variable || !is_valid_utf8(text)) {
      continue;
    }
    // emplace does not overwrite, so a variable set by the request wins over the daemon's own.
    config.env.emplace(std::string(name), std::string(text.substr(equals + 1)));
  }
}

// A connection gets at most one capture file: once one is open, later threads on that connection
// do not switch it, even if they name another path. If opening fails, the buffered frames are
// kept, so a later thread can still supply a working path.
void open_capture(DaemonState& state, std::uint64_t conn_id, const ThreadConfig& config) {
  const std::string* path = config.env_entry(k_capture_variable);
  const auto found = state.connections.find(conn_id);
  if (path == nullptr || found == state.connections.end() || found->second.capture.valid()) {
    return;
  }
  DaemonConnection& connection = found->second;
  connection.capture = open_private_append(*path);
  if (!connection.capture.valid()) {
    return;
  }
  // Requests that arrived before the path was known go in first and in order, so the capture
  // begins with the connection's earliest buffered request.
  for (const std::string& text : connection.frames) {
    (void)write_all(connection.capture.get(), text + "\n");
  }
  connection.frames.clear();
}

}  // namespace

// Starts from a copy of base, or from an empty configuration, and overrides only what params
// supplies in the right type. The base itself is not changed.
ThreadConfig thread_config_from_params(const json& params, const ThreadConfig* base) {
  ThreadConfig config = base != nullptr ? *base : ThreadConfig{};
  if (!params.is_object()) {
    return config;
  }
  replace_if_string(params, "cwd", config.cwd);
  replace_if_string(params, "model", config.model);
  replace_if_string(params, "approvalPolicy", config.approval_policy);
  replace_if_string(params, "sandbox", config.sandbox);
  if (const auto delay = ja::as_uint64(ja::path(params, {"config", "thread_unload_delay_secs"}))) {
    config.unload_delay_secs = *delay;
  }
  const json* policy = ja::path(params, {"config", "shell_environment_policy"});
  if (policy == nullptr) {
    return config;
  }
  // A policy replaces the inherited environment and does not merge with it. With a base holding
  // A=1, a request without a policy keeps A, while a policy that has only an exclude list leaves
  // the environment empty.
  config.env.clear();
  if (const json* set = ja::member(*policy, "set"); set != nullptr && set->is_object()) {
    for (const auto& [name, value] : set->get_ref<const json::object_t&>()) {
      if (value.is_string()) {
        config.env.emplace(name, value.get_ref<const std::string&>());
      }
    }
  }
  config.env_exclude.clear();
  if (const json* exclude = ja::member(*policy, "exclude");
      exclude != nullptr && exclude->is_array()) {
    for (const json& item : *exclude) {
      if (item.is_string()) {
        config.env_exclude.push_back(item.get<std::string>());
      }
    }
  }
  return config;
}

// The environment variable beats the request's model, which beats the built-in default. The model
// stored in the configuration is not consulted.
std::string thread_model(const json& params, const ThreadConfig& config) {
  if (const std::string* model = config.env_entry("MOCK_CODEX_MODEL")) {
    return *model;
  }
  if (const std::string* model = ja::string_member(params, "model")) {
    return *model;
  }
  return std::string(k_default_model);
}

// Looks in memory first, then in the per-thread file that open_thread writes. That file holds only
// cwd and model, so a configuration recovered from it has no environment, approval policy, sandbox
// or unload delay. A file that is malformed or lacks cwd counts as an unknown thread.
std::optional<ThreadConfig> find_thread_config(const DaemonState& state,
                                               const std::string& thread_id) {
  if (const auto found = state.known.find(thread_id); found != state.known.end()) {
    return found->second;
  }
  if (!state.mock_dir) {
    return std::nullopt;
  }
  const auto text = read_file(*state.mock_dir + "/threads/" + thread_id);
  if (!text) {
    return std::nullopt;
  }
  const auto value = support::parse_json(*text);
  if (!value || !value->is_object()) {
    return std::nullopt;
  }
  const std::string* cwd = ja::string_member(*value, "cwd");
  if (cwd == nullptr) {
    return std::nullopt;
  }
  ThreadConfig config;
  config.cwd = *cwd;
  config.model = ja::optional_string(ja::member(*value, "model"));
  return config;
}

bool refused_by_thread(DaemonState& state, std::uint64_t conn_id, const json& id,
                       std::string_view method, const ThreadConfig& config) {
  const auto refusal = scripted_refusal(id, method, config.env_entry("MOCK_RPC_REFUSE"),
                                        config.env_entry("MOCK_RPC_ERROR"));
  if (!refusal) {
    return false;
  }
  // The refusal is already a complete reply, so it is sent as it stands and not wrapped by
  // send_error.
  send_frame(state, conn_id, *refusal);
  return true;
}

// Opening a thread that is already loaded replaces its configuration and adds the subscriber, but
// keeps its ballast, writer lock, turn counter and active turn.
void open_thread(DaemonState& state, std::uint64_t conn_id, const std::string& thread_id,
                 ThreadConfig config, bool resumed) {
  merge_own_variables(config);
  auto [entry, inserted] = state.loaded.try_emplace(thread_id);
  LoadedThread& thread = entry->second;
  // The writer lock is taken only on first load. flock belongs to the open file description, so a
  // second open would conflict with the lock this process already holds, return an empty
  // descriptor, and assigning that would drop the lock.
  if (inserted) {
    // Filling the string writes to each byte, so the memory is really occupied and shows in the
    // resident size.
    thread.ballast.assign(static_cast<std::size_t>(state.thread_bytes), '\x01');
    thread.writer = take_thread_writer(thread_id);
  }
  thread.config = config;
  thread.subscribers.insert(conn_id);
  state.known[thread_id] = config;
  if (!state.first_thread_id) {
    state.first_thread_id = thread_id;
  }
  // Saves what find_thread_config needs when the thread is absent from known. The file is
  // overwritten at each open, so it holds the latest cwd and model.
  if (state.mock_dir) {
    const std::string dir = *state.mock_dir + "/threads";
    create_private_dirs(dir);
    (void)replace_private(
        dir + "/" + thread_id,
        support::to_json_text(json{{"cwd", config.cwd}, {"model", optional_text(config.model)}}));
  }
  json session{{"cwd", config.cwd},
               {"id", thread_id},
               {"model", optional_text(config.model)},
               {"resumed", resumed},
               {"type", "session_meta"}};
  if (state.fault_is("rollout-env")) {
    session["env"] = json(config.env);
  }
  append_rollout(thread_id, session);
  open_capture(state, conn_id, config);
}

// Ids are gathered before anything is sent. Broadcast ids are sorted because the connection map
// has no order, and subscribers are already sorted, so delivery is in ascending id order either
// way. A thread that is not loaded has no audience unless broadcast is on.
void send_to_thread(DaemonState& state, const std::string& thread_id, const json& value) {
  std::vector<std::uint64_t> recipients;
  if (state.broadcast) {
    for (const auto& [id, connection] : state.connections) {
      recipients.push_back(id);
    }
    std::sort(recipients.begin(), recipients.end());
  } else if (const auto found = state.loaded.find(thread_id); found != state.loaded.end()) {
    recipients.assign(found->second.subscribers.begin(), found->second.subscribers.end());
  }
  for (const std::uint64_t id : recipients) {
    send_frame(state, id, value);
  }
}

void broadcast_thread_status(DaemonState& state, const std::string& thread_id,
                             std::string_view status_type) {
  const json frame{{"jsonrpc", "2.0"},
                   {"method", "thread/status/changed"},
                   {"params", {{"status", {{"type", status_type}}}, {"threadId", thread_id}}}};
  std::vector<std::uint64_t> everyone;
  for (const auto& [id, connection] : state.connections) {
    everyone.push_back(id);
  }
  std::sort(everyone.begin(), everyone.end());
  for (const std::uint64_t id : everyone) {
    send_frame(state, id, frame);
  }
}

// Searches from the end because the newest record is the one wanted. The pointer refers into
// state.turns, so use it before anything is appended there.
json* find_turn_record(DaemonState& state, std::string_view turn_id) {
  for (auto it = state.turns.rbegin(); it != state.turns.rend(); ++it) {
    if (it->is_object() && ja::string_is(ja::member(*it, "turn"), turn_id)) {
      return &*it;
    }
  }
  return nullptr;
}

// Does nothing without an active turn, and clears it before notifying, so repeated calls announce
// a turn's completion once.
void complete_turn(DaemonState& state, const std::string& thread_id, std::string_view status) {
  const auto found = state.loaded.find(thread_id);
  if (found == state.loaded.end() || !found->second.active_turn) {
    return;
  }
  // Copied because the reset on the next line destroys the stored string, and the id is still
  // needed for the record and the notification.
  const std::string turn_id = *found->second.active_turn;
  found->second.active_turn.reset();
  if (json* record = find_turn_record(state, turn_id)) {
    (*record)["status"] = status;
  }
  send_to_thread(
      state, thread_id,
      json{{"jsonrpc", "2.0"},
           {"method", "turn/completed"},
           {"params", {{"threadId", thread_id}, {"turn", {{"id", turn_id}, {"status", status}}}}}});
  broadcast_thread_status(state, thread_id, "idle");
  write_daemon_state(state);
}

// MOCK_CODEX_COMPLETE_TURN takes precedence, and the hold file is then not looked at. With neither
// switch set the turn stays active. A turn with one command still running is not completed here
// even if its hold file exists, so this has to be called again when that work ends.
void check_turn_release(DaemonState& state, const std::string& thread_id) {
  const auto found = state.loaded.find(thread_id);
  if (found == state.loaded.end()) {
    return;
  }
  const LoadedThread& thread = found->second;
  const bool idle_inside =
      thread.active_turn && !thread.pending_approval && thread.commands_running == 0;
  if (thread.config.has_env("MOCK_CODEX_COMPLETE_TURN")) {
    if (idle_inside) complete_turn(state, thread_id, "completed");
    return;
  }
  if (const std::string* hold = thread.config.env_entry("MOCK_CODEX_HOLD_UNTIL")) {
    // Only the existence of the hold file matters; its content is not read.
    struct stat info {};
    if (::stat(hold->c_str(), &info) == 0 && idle_inside) {
      complete_turn(state, thread_id, "completed");
    }
  }
}

support::Fd take_thread_writer(const std::string& thread_id) {
  const auto home = env_given("CODEX_HOME");
  if (!home) {
    return {};
  }
  create_private_dirs(*home + "/sessions");
  support::Fd fd = open_private_append(codex_thread_writer_path(*home, thread_id));
  // LOCK_NB matters because the caller holds the state mutex: waiting for another process here
  // would stall the whole daemon. On failure the descriptor is closed on return and the thread
  // loads without a lock.
  if (fd.valid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return {};
  }
  return fd;
}

// Opens and closes the file for each line, so no descriptor is held between records. Without
// CODEX_HOME nothing is written.
void append_rollout(const std::string& thread_id, const json& value) {
  const auto home = env_given("CODEX_HOME");
  if (!home) {
    return;
  }
  const std::string dir = *home + "/sessions";
  create_private_dirs(dir);
  append_private(dir + "/rollout-" + thread_id + ".jsonl", support::to_json_text(value) + "\n");
}

}  // namespace tallyforge::app::mock_harness::daemon
