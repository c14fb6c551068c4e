/*
 * Answers an ACP client from a script, one input line at a time, in a loop that ends only by
 * ending the process. Each JSON object is sorted by id_text and method_of: without a method it
 * counts as a response, otherwise a scripted refusal is tried before the method's own branch. Two
 * variables carry the turn between lines: prompt_id, the id that the end of the turn must answer,
 * and permission_pending, which makes a response meaningful. So a cancel or a permission answer
 * has its full effect only after a prompt.
 */
#include "app/mock_harness/acp.hpp"

#include <unistd.h>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/mock_harness/mock_common.hpp"
#include "app/mock_harness/mock_io.hpp"
#include "app/mock_harness/probes.hpp"
#include "app/mock_harness/rpc_refusal.hpp"
#include "core/domain/servers/peer_message.hpp"
#include "core/support/json/json_read.hpp"
#include "core/support/json/json_write.hpp"

namespace tallyforge::app::mock_harness {

namespace {

// The agent's lines are fixed texts in the key order ACP clients are used
// to; only the ids are filled in.
constexpr std::string_view k_permission_request =
    R"({"jsonrpc":"2.0","id":9001,"method":"session/request_permission","params":)"
    R"({"sessionId":"mock-acp-session","options":[{"optionId":"allow","kind":"allow_once"},)"
    R"({"optionId":"deny","kind":"reject_once"}]}})";
constexpr std::string_view k_cancel_notice =
    R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"mock-acp-session",)"
    R"("update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text",)"
    R"("text":"Info: Operation cancelled by user"}}}})";

void send(std::string_view line) { (void)write_stdout(std::string(line) + "\n"); }

// One agent_message_chunk update a byte longer, with its newline, than the
// largest line a client takes from a JSON-RPC peer.
std::string over_long_update() {
  constexpr std::string_view k_head =
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"mock-acp-session",)"
      R"("update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")";
  constexpr std::string_view k_tail = R"("}}}})";
  const std::size_t whole = static_cast<std::size_t>(domain::servers::k_peer_message_limit) + 1;
  std::string line(k_head);
  // The last 1 taken off is the newline that send adds. With a limit of 1000, whole is 1001, the
  // line is 1000 bytes, and the newline makes it 1001.
  line.append(whole - k_head.size() - k_tail.size() - 1, 'x');
  line.append(k_tail);
  return line;
}

std::string initialize_answer(std::string_view id) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"result":{"protocolVersion":1}})";
}

std::string session_answer(std::string_view id) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
         R"(,"result":{"sessionId":"mock-acp-session"}})";
}

std::string turn_end(std::string_view prompt_id) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(prompt_id) +
         R"(,"result":{"stopReason":"end_turn"}})";
}

// The id's text when it is a JSON number; any other id counts as none.
std::optional<std::string> id_text(const nlohmann::json& message) {
  const auto id = message.find("id");
  if (id == message.end() || !id->is_number()) {
    return std::nullopt;
  }
  // The id goes back as JSON text because the answers splice it in unquoted: 7 stays 7, while a
  // string id gives none above.
  return support::to_json_text(*id);
}

std::optional<std::string> method_of(const nlohmann::json& message) {
  const auto method = message.find("method");
  if (method == message.end() || !method->is_string()) {
    return std::nullopt;
  }
  return method->get<std::string>();
}

}  // namespace

void mock_acp_agent(const std::string& log_path) {
  std::optional<std::string> prompt_id;
  bool permission_pending = false;

  LineReader reader(STDIN_FILENO);
  for (;;) {
    // The loop has no test for the end of input, so ending the process then is left to
    // next_logged_line.
    const std::string line = next_logged_line(reader, log_path);
    const auto message = support::parse_json_line(line);
    if (!message || !message->is_object()) {
      continue;
    }
    const auto id = id_text(*message);
    const auto method = method_of(*message);

    if (!method) {
      // A response: the client answered the permission request (its content
      // and id are not examined).
      if (!id || !permission_pending) {
        continue;
      }
      append_log_line(log_path, "PERMISSION_ANSWERED");
      // Without the variable the turn stays open after the permission answer and waits for a
      // cancel.
      if (env_is_set("MOCK_ACP_COMPLETE_TURN") && prompt_id) {
        send(turn_end(*prompt_id));
        end_process(k_status_ok);
      }
    } else if (const auto refusal =
                   id ? scripted_refusal(message->at("id"), *method) : std::nullopt) {
      // A refused prompt stops here, so it sets neither prompt_id nor permission_pending.
      send(support::to_json_text(*refusal));
    } else if (*method == "initialize") {
      send(initialize_answer(id.value_or("1")));
    } else if (*method == "session/new") {
      send(session_answer(id.value_or("2")));
    } else if (*method == "session/prompt") {
      // Kept because the prompt's own answer is sent only when the turn ends.
      prompt_id = id;
      if (env_is_set("MOCK_ACP_LONG_LINE")) {
        send(over_long_update());
        // No permission is asked on this path, but prompt_id is set, so a cancel can still end the
        // turn.
        continue;
      }
      send(k_permission_request);
      permission_pending = true;
    } else if (*method == "session/cancel") {
      mock_wait_for_interrupt_gate();
      if (!env_is_set("MOCK_ACP_QUIET_CANCEL")) {
        send(k_cancel_notice);
      }
      if (prompt_id) {
        send(turn_end(*prompt_id));
      }
      if (!env_is_set("MOCK_ACP_STAY_AFTER_CANCEL")) {
        end_process(k_status_ok);
      }
      // Forgetting the id keeps a second cancel from answering the same prompt twice.
      prompt_id.reset();
      permission_pending = false;
    }
  }
}

}  // namespace tallyforge::app::mock_harness
