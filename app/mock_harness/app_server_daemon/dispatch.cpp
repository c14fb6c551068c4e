/*
 * Turns one received message into its replies and state changes, all within a single hold of the
 * state mutex. The message is recorded first, then routed by shape: a string "method" picks a
 * handler, a message without one but with a non-negative integer id is taken as an approval
 * answer, and the rest is dropped unanswered. Opening a thread, whether by start or resume,
 * follows one path: build the config from the params, let it refuse, open the thread, reply.
 * Faults are looked up by name inside the handlers and replace or reshape the normal reply.
 */
#include "app/mock_harness/app_server_daemon/dispatch.hpp"

#include <algorithm>
#include <limits>

#include "app/mock_harness/app_server_daemon/threads.hpp"
#include "app/mock_harness/app_server_daemon/turns.hpp"
#include "app/mock_harness/mock_common.hpp"
#include "app/mock_harness/mock_io.hpp"
#include "core/support/json/json_access.hpp"
#include "core/support/json/json_write.hpp"

namespace tallyforge::app::mock_harness::daemon {

namespace {

namespace ja = support::json_access;

constexpr std::string_view k_user_agent = "tallyforge-mock-app-server";
// Model reported by the faulted thread/start replies that are sent before the params are read,
// when no real model is known yet.
constexpr std::string_view k_faulted_model = "m";

// An absent member and an explicit null come out the same, so a request with "id": null is treated
// like a notification.
json member_or_null(const json& message, std::string_view key) {
  const json* found = ja::member(message, key);
  return found != nullptr ? *found : json(nullptr);
}

json thread_status_frame(json params) {
  return json{
      {"jsonrpc", "2.0"}, {"method", "thread/status/changed"}, {"params", std::move(params)}};
}

json thread_result(const std::string& model, const std::string& thread_id) {
  return json{{"model", model}, {"thread", {{"id", thread_id}}}};
}

void handle_initialize(DaemonState& state, std::uint64_t conn_id, const json& id) {
  if (state.fault_is("refuse-initialize")) {
    send_error(state, conn_id, id, "the mock refuses initialize");
    return;
  }
  send_result(state, conn_id, id, json{{"userAgent", k_user_agent}});
}

// With a setting of 3, the new thread gets frames n = 0, 1, 2 and then one foreign frame with n =
// 3. With 0 the foreign frame still goes out. Its thread id lacks the pid and number of started
// threads, so it cannot match one of them.
void send_early_frames(DaemonState& state, std::uint64_t conn_id, const std::string& thread_id) {
  const std::uint64_t own = early_frames_setting();
  const json idle{{"type", "idle"}};
  for (std::uint64_t n = 0; n < own; ++n) {
    send_frame(state, conn_id,
               thread_status_frame(
                   {{"early", "own"}, {"n", n}, {"status", idle}, {"threadId", thread_id}}));
  }
  send_frame(state, conn_id,
             thread_status_frame({{"early", "foreign"},
                                  {"n", own},
                                  {"status", idle},
                                  {"threadId", "mock-thread-foreign"}}));
}

// The faulted endings come before anything is opened, so they leave no thread behind and use up no
// thread number. A start refused by its config uses up no number either.
void handle_thread_start(DaemonState& state, std::uint64_t conn_id, const json& id,
                         const json& params) {
  if (state.fault_is("thread-start-no-thread")) {
    send_result(state, conn_id, id, json{{"model", k_faulted_model}});
    return;
  }
  if (state.fault_is("close-at-thread-start")) {
    hang_up(state, conn_id);
    return;
  }
  if (state.fault_is("refuse-thread-start")) {
    send_error(state, conn_id, id, "the mock refuses thread/start");
    return;
  }
  if (state.fault_is("thread-start-bad-id")) {
    send_result(state, conn_id, id, thread_result(std::string(k_faulted_model), ""));
    return;
  }
  ThreadConfig config = thread_config_from_params(params, nullptr);
  if (refused_by_thread(state, conn_id, id, "thread/start", config)) {
    return;
  }
  // Pid 4120 and number 2 give "mock-thread-4120-2". The number keeps ids apart within this
  // daemon, the pid between daemons.
  const std::string thread_id =
      "mock-thread-" + std::to_string(state.pid) + "-" + std::to_string(state.next_thread_number);
  ++state.next_thread_number;
  // Must be worked out before the config is moved into open_thread.
  const std::string model = thread_model(params, config);
  open_thread(state, conn_id, thread_id, std::move(config), false);
  state.open_rss.push_back(current_rss_bytes());
  write_daemon_state(state);
  // These frames go out ahead of the reply, so the client receives status for a thread whose id it
  // has not been told yet.
  if (state.fault_is("early-frames")) {
    send_early_frames(state, conn_id, thread_id);
  }
  send_result(state, conn_id, id, thread_result(model, thread_id));
  send_to_thread(state, thread_id,
                 json{{"jsonrpc", "2.0"},
                      {"method", "thread/started"},
                      {"params", {{"thread", {{"id", thread_id}}}}}});
  broadcast_thread_status(state, thread_id, "idle");
  write_daemon_state(state);
}

void handle_thread_resume(DaemonState& state, std::uint64_t conn_id, const json& id,
                          const json& params) {
  const std::string* thread_id = ja::string_member(params, "threadId");
  if (!params.is_object() || thread_id == nullptr) {
    send_error(state, conn_id, id, "thread/resume requires a threadId");
    return;
  }
  // Holds a copy of the known config, so a resume that is refused below leaves the loaded thread's
  // own config as it was. A loaded thread's config wins over what find_thread_config would give.
  std::optional<ThreadConfig> base;
  if (const auto loaded = state.loaded.find(*thread_id); loaded != state.loaded.end()) {
    base = loaded->second.config;
  } else {
    base = find_thread_config(state, *thread_id);
  }
  if (!base) {
    send_error(state, conn_id, id, "thread not found: " + *thread_id);
    return;
  }
  // The params are applied over the base, where thread/start passes null for it.
  ThreadConfig config = thread_config_from_params(params, &*base);
  if (refused_by_thread(state, conn_id, id, "thread/resume", config)) {
    return;
  }
  const std::string model = thread_model(params, config);
  const std::string thread = *thread_id;
  open_thread(state, conn_id, thread, std::move(config), true);
  send_result(state, conn_id, id, thread_result(model, thread));
  write_daemon_state(state);
}

// Looks only at loaded threads: one that thread/resume could still find through find_thread_config
// is answered as not loaded.
void handle_thread_read(DaemonState& state, std::uint64_t conn_id, const json& id,
                        const json& params) {
  const std::string thread_id = text_param(params, "threadId");
  if (state.loaded.contains(thread_id)) {
    send_result(state, conn_id, id, json{{"thread", {{"id", thread_id}}}});
  } else {
    send_error(state, conn_id, id, "thread not loaded: " + thread_id);
  }
}

// A cursor is the decimal text of a position; only absent or null start at 0.
std::optional<std::uint64_t> read_cursor(const json* cursor) {
  if (cursor == nullptr || cursor->is_null()) {
    return 0;
  }
  if (!cursor->is_string()) {
    return std::nullopt;
  }
  std::string_view text = cursor->get_ref<const std::string&>();
  // One leading plus is accepted, so "+5" reads as 5, while "+", "++5", "-1" and "" are all
  // rejected.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const auto value = parse_u64(text);
  return value ? std::optional(*value) : std::nullopt;
}

void handle_loaded_list(DaemonState& state, std::uint64_t conn_id, const json& id,
                        const json& params) {
  std::vector<std::string> ids;
  for (const auto& [thread_id, thread] : state.loaded) {
    ids.push_back(thread_id);
  }
  // Cursors are positions in this sorted list, so they keep their meaning between calls only while
  // the set of loaded threads stays the same.
  std::sort(ids.begin(), ids.end());
  const std::uint64_t page = loaded_page_setting();
  const json* raw_cursor = ja::member(params, "cursor");
  const auto cursor = read_cursor(raw_cursor);
  if (!cursor) {
    // The dereference holds because read_cursor accepts a missing cursor, so a rejected one is
    // present.
    send_error(state, conn_id, id, "no such cursor: " + support::to_json_text(*raw_cursor));
    return;
  }
  constexpr std::uint64_t k_max = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t length = ids.size();
  // Saturates instead of wrapping for a huge cursor. With 5 ids and a page of 2, cursor 2 gives
  // end 4 and next "4"; cursor 4 gives end 6, stop 5, one id and a null next. A cursor past the
  // list gives empty data and a null next.
  const std::uint64_t end = *cursor > k_max - page ? k_max : *cursor + page;
  const std::uint64_t stop = std::min(length, end);
  json data = json::array();
  for (std::uint64_t i = *cursor; i < stop; ++i) {
    data.push_back(ids[static_cast<std::size_t>(i)]);
  }
  json next = end < length ? json(std::to_string(stop)) : json(nullptr);
  // The list faults are checked after the cursor, so a bad cursor gets its error even under them.
  // This one sends the next cursor as a number where a string is normal.
  if (state.fault_is("loaded-cursor-number")) {
    send_result(state, conn_id, id, json{{"data", json::array()}, {"nextCursor", 2}});
    return;
  }
  if (state.fault_is("refuse-loaded")) {
    send_error(state, conn_id, id, "the mock refuses thread/loaded/list");
    return;
  }
  if (state.fault_is("loaded-bad-id")) {
    send_result(state, conn_id, id, json{{"data", json::array({7})}, {"nextCursor", nullptr}});
    return;
  }
  // The endless fault moves on by one position per call, even past the end of the list, so paging
  // never finishes. The cycle fault points back to the first page each time.
  if (state.fault_is("loaded-endless")) {
    next = std::to_string(*cursor == k_max ? k_max : *cursor + 1);
  } else if (state.fault_is("loaded-cycle")) {
    next = "0";
  }
  send_result(state, conn_id, id, json{{"data", std::move(data)}, {"nextCursor", std::move(next)}});
}

// A method without a handler is answered with an empty object if it has an id and ignored
// otherwise. The named methods reach their handlers even with a null id.
void dispatch_method(const StatePtr& shared, std::uint64_t conn_id, const std::string& method,
                     const json& id, const json& params) {
  DaemonState& state = shared->state;
  if (method == "initialize") {
    handle_initialize(state, conn_id, id);
  } else if (method == "thread/start") {
    handle_thread_start(state, conn_id, id, params);
  } else if (method == "thread/resume") {
    handle_thread_resume(state, conn_id, id, params);
  } else if (method == "thread/read") {
    handle_thread_read(state, conn_id, id, params);
  } else if (method == "thread/loaded/list") {
    handle_loaded_list(state, conn_id, id, params);
  } else if (method == "thread/unsubscribe") {
    handle_unsubscribe(state, conn_id, id, params);
  } else if (method == "turn/interrupt") {
    handle_interrupt(state, conn_id, id, params);
  } else if (method == "thread/shellCommand") {
    handle_shell_command(state, conn_id, id, params);
  } else if (method == "turn/start") {
    handle_turn_start(state, shared, conn_id, id, params);
  } else if (!id.is_null()) {
    send_result(state, conn_id, id, json::object());
  }
}

}  // namespace

std::string text_param(const json& params, std::string_view key) {
  const std::string* text = ja::string_member(params, key);
  return text != nullptr ? *text : std::string();
}

void handle_daemon_request(const StatePtr& shared, std::uint64_t conn_id, const std::string& text,
                           const json& message) {
  std::lock_guard lock(shared->mutex);
  DaemonState& state = shared->state;
  log_connection_record(state, conn_id, "in", message);
  if (const auto found = state.connections.find(conn_id); found != state.connections.end()) {
    DaemonConnection& connection = found->second;
    // The raw text is kept, not the parsed form: one line in the capture file if the connection
    // has one, otherwise an entry in memory.
    if (connection.capture.valid()) {
      (void)write_all(connection.capture.get(), text + "\n");
    } else {
      connection.frames.push_back(text);
    }
  }
  // Non-object JSON has been logged and captured by now, but gets no answer.
  if (!message.is_object()) {
    return;
  }
  const json id = member_or_null(message, "id");
  const json params = member_or_null(message, "params");
  if (const std::string* method = ja::string_member(message, "method")) {
    dispatch_method(shared, conn_id, *method, id, params);
    return;
  }
  // The sign check matters because a negative id would convert to a huge unsigned number. String,
  // fractional and negative ids are ignored.
  if (id.is_number_unsigned() || (id.is_number_integer() && id.get<std::int64_t>() >= 0)) {
    handle_approval_answer(shared, conn_id, id.get<std::uint64_t>(), message);
  }
}

}  // namespace tallyforge::app::mock_harness::daemon
