/*
 * Handles one line at a time: each is logged before it is parsed and answered in full before the
 * next is read, so a dropped line still reaches the log and frames leave in a fixed order.
 * Start-up settles the attempt number, the overload setting and the log, then enters a loop that
 * leaves only by ending the process. Dispatch goes by method name. Overload is fixed at
 * construction, while the other switches are looked up as each request is handled.
 */
#include "app/mock_harness/app_server_stdio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "app/mock_harness/codex_turn_script.hpp"
#include "app/mock_harness/mock_common.hpp"
#include "app/mock_harness/mock_io.hpp"
#include "app/mock_harness/rpc_refusal.hpp"
#include "core/support/fs.hpp"
#include "core/support/json/json_access.hpp"
#include "core/support/json/json_read.hpp"
#include "core/support/json/json_write.hpp"

namespace tallyforge::app::mock_harness {

namespace {

using nlohmann::json;
namespace ja = support::json_access;

// Fixed ids let turn_interrupt check its coordinates without any record of what was started.
constexpr std::string_view k_thread_id = "mock-codex-thread";
constexpr std::string_view k_turn_id = "mock-codex-turn";
constexpr std::string_view k_item_id = "item_1";
constexpr int k_invalid_params = -32602;

class AppServer {
 public:
  AppServer(support::Fd log, bool overloaded) : m_log(std::move(log)), m_overloaded(overloaded) {}

  [[noreturn]] void serve() {
    LineReader reader(STDIN_FILENO);
    for (;;) {
      const auto raw = reader.next_line();
      // A line that is not UTF-8 stops the server just as the end of input does, and never reaches
      // the log.
      if (!raw || !is_valid_utf8(*raw)) {
        end_process(k_status_ok);
      }
      const std::string_view line = strip_line_ending(*raw);
      log(line);
      handle(line);
    }
  }

 private:
  // Also carries the server's own markers, such as RESUME_UNADDRESSED. Because serve logs a
  // request before handling it, a marker follows the request that caused it.
  void log(std::string_view text) {
    std::string whole(text);
    whole += '\n';
    (void)write_all(m_log.get(), whole);
  }

  static void send(const json& frame) {
    std::string text = support::to_json_text(frame);
    text += '\n';
    (void)write_stdout(text);
  }

  // nlohmann::json keeps object keys sorted, so the order in which pairs are written in these
  // builders does not change the output.
  static json result_frame(const json& id, json result) {
    return json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
  }

  static json error_frame(const json& id, std::string_view message) {
    return json{{"error", {{"code", k_invalid_params}, {"message", message}}},
                {"id", id},
                {"jsonrpc", "2.0"}};
  }

  static json notification(std::string_view method, json params) {
    return json{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
  }

  static json turn_completed() { return notification("turn/completed", {{"turnId", k_turn_id}}); }

  void handle(std::string_view line) {
    const std::optional<json> request = support::parse_json_line(line);
    if (!request || !request->is_object()) {
      return;
    }
    static const json k_null;
    // A request without an id is still carried out and is answered with a null id.
    const json* found = ja::member(*request, "id");
    const json& id = found != nullptr ? *found : k_null;
    const std::string* method = ja::string_member(*request, "method");
    if (method == nullptr) {
      return;
    }
    // A refusal replaces the normal handling entirely: a refused turn/start sends this one frame
    // and plays no turn. A method that matches no branch gets no answer.
    if (const auto refusal = scripted_refusal(id, *method)) {
      send(*refusal);
    } else if (*method == "initialize") {
      send(result_frame(id, json::object()));
    } else if (*method == "thread/start") {
      send(result_frame(id, thread_result(k_thread_id, *request)));
    } else if (*method == "thread/resume") {
      thread_resume(id, *request);
    } else if (*method == "turn/start") {
      turn_start(id, *request);
    } else if (*method == "turn/interrupt") {
      turn_interrupt(id, *request);
    }
  }

  static json thread_result(std::string_view thread_id, const json& request) {
    json result{{"thread", {{"id", thread_id}}}};
    // The model is chosen by rank: this switch drops the key even when MOCK_CODEX_MODEL is set,
    // then that variable beats the model the request asked for, and the default comes last.
    if (mock_codex_env_raw("MOCK_CODEX_OMIT_MODEL")) {
      return result;
    }
    if (const auto model = mock_codex_env("MOCK_CODEX_MODEL")) {
      result["model"] = *model;
    } else if (const std::string* asked =
                   ja::as_string(ja::member(ja::member(request, "params"), "model"))) {
      result["model"] = *asked;
    } else {
      result["model"] = k_codex_default_model;
    }
    return result;
  }

  void thread_resume(const json& id, const json& request) {
    const std::string* thread =
        ja::as_string(ja::member(ja::member(request, "params"), "threadId"));
    if (thread == nullptr || thread->empty()) {
      log("RESUME_UNADDRESSED");
      send(error_frame(id, "thread/resume requires a threadId"));
      return;
    }
    // The reply echoes the caller's thread id, not k_thread_id.
    send(result_frame(id, thread_result(*thread, request)));
  }

  void turn_interrupt(const json& id, const json& request) {
    const json* params = ja::member(request, "params");
    // Both ids must match. Otherwise the request is logged and refused, and no turn/completed
    // follows.
    const bool addressed = ja::string_is(ja::member(params, "threadId"), k_thread_id) &&
                           ja::string_is(ja::member(params, "turnId"), k_turn_id);
    if (!addressed) {
      log("INTERRUPT_MISADDRESSED");
      send(error_frame(id, "invalid interrupt coordinates"));
      return;
    }
    send(result_frame(id, json::object()));
    // The acknowledgement has already gone out, so the peer sees an accepted interrupt followed by
    // the end of output, with no completion.
    if (mock_codex_env_raw("MOCK_CODEX_DIE_ON_INTERRUPT")) {
      log("DIED_AFTER_INTERRUPT");
      end_process(k_status_ok);
    }
    send(turn_completed());
  }

  void turn_start(const json& id, const json& request) {
    // Sent before any notification, so the peer learns the turn id ahead of the turn's own frames.
    send(result_frame(id, json{{"turn", {{"id", k_turn_id}, {"status", "inProgress"}}}}));
    if (m_overloaded) {
      overloaded_turn();
      return;
    }
    const std::string text = answer_text(request);
    send(notification("item/agentMessage/delta", {{"delta", text}, {"itemId", k_item_id}}));
    send(notification("item/completed",
                      {{"item", {{"id", k_item_id}, {"text", text}, {"type", "agentMessage"}}}}));
    if (mock_codex_env_raw("MOCK_CODEX_TOOL_EVENTS")) {
      const bool started_only = mock_codex_env_raw("MOCK_CODEX_TOOL_STARTED_ONLY").has_value();
      const bool non_string = mock_codex_env_raw("MOCK_CODEX_NON_STRING_COMMAND").has_value();
      bool first = true;
      // Each frame is taken by value because its command may be overwritten below.
      for (json frame : captured_tool_frames()) {
        // Checked from the second frame on, so the first is sent whatever the switch says.
        if (!first && started_only) {
          break;
        }
        first = false;
        if (non_string) {
          frame["params"]["item"]["command"] = json{{"unexpected", "shape"}};
        }
        send(frame);
      }
    }
    // Without this switch the turn is left open, and turn/completed is sent only if the peer
    // interrupts it.
    if (mock_codex_env_raw("MOCK_CODEX_COMPLETE_TURN")) {
      send(turn_completed());
    }
  }

  // The failure is reported twice with the same error, first as a notification and then inside
  // turn/completed. That completion carries a whole turn object with a failed status, where
  // turn_completed sends just a turnId. MOCK_CODEX_COMPLETE_TURN has no influence here.
  static void overloaded_turn() {
    if (mock_codex_env_raw("MOCK_CODEX_OVERLOAD_AFTER_TOOL")) {
      for (const json& frame : captured_tool_frames()) {
        send(frame);
      }
    }
    const json error = codex_overload_error();
    send(notification("error", {{"error", error}, {"willRetry", false}}));
    send(notification("turn/completed",
                      {{"turn", {{"error", error}, {"id", k_turn_id}, {"status", "failed"}}}}));
  }

  // The prompt's text items joined by newlines under MOCK_CODEX_ECHO_PROMPT,
  // else the fixed answer.
  static std::string answer_text(const json& request) {
    if (!mock_codex_env_raw("MOCK_CODEX_ECHO_PROMPT")) {
      return std::string(k_codex_default_answer);
    }
    return joined_input_texts(ja::member(ja::member(request, "params"), "input"));
  }

  support::Fd m_log;
  bool m_overloaded;
};

}  // namespace

void mock_app_server_stdio(const std::string& log_path) {
  // The counter advances first, so a start-up failure still uses up its
  // attempt, as a harness that crashed would.
  const std::optional<std::uint32_t> attempt = mock_next_attempt();
  std::uint32_t overload_attempts = 0;
  if (const auto text = mock_codex_env("MOCK_CODEX_OVERLOAD_ATTEMPTS")) {
    const auto parsed = parse_u32(*text);
    if (!parsed) {
      check_number_failed("MOCK_CODEX_OVERLOAD_ATTEMPTS must be an unsigned integer",
                          parsed.error());
    }
    overload_attempts = *parsed;
  }
  // The log holds whole requests: private to the user, like every mock log.
  auto log = support::open_file(log_path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!log) {
    mock_abort("the mock app-server could not open its log", error_text(log.error().code));
  }
  // With a setting of 2, attempts 1 and 2 are overloaded and attempt 3 runs normally. Without an
  // attempt number no turn is overloaded.
  const bool overloaded = attempt && *attempt <= overload_attempts;
  AppServer(std::move(*log), overloaded).serve();
}

}  // namespace tallyforge::app::mock_harness
