/*
 * Runs a mock conversation over standard input and output, one turn after another. The outer loop
 * counts turns and the inner one reads logged lines until one of them ends the turn, either a
 * control request or, unless the first turn is held, any other message. Both cases go through the
 * same answer step, which may sleep, writes the result line, logs the end of the turn and may end
 * the process. The loops have no exit of their own.
 */
#include "app/mock_harness/stream_turns.hpp"

#include <unistd.h>
#include <nlohmann/json.hpp>

#include "app/mock_harness/mock_common.hpp"
#include "app/mock_harness/mock_io.hpp"
#include "app/mock_harness/probes.hpp"
#include "core/support/json/json_read.hpp"

namespace tallyforge::app::mock_harness {

namespace {

// Ten minutes; the limit itself is accepted.
constexpr std::uint64_t k_max_result_delay_ms = 600000;

// A line that is not JSON, is no object or has no string "type" is an ordinary message, not an
// error.
bool is_control_request(std::string_view line) {
  const auto value = support::parse_json_line(line);
  if (!value || !value->is_object()) {
    return false;
  }
  const auto type = value->find("type");
  return type != value->end() && type->is_string() && *type == "control_request";
}

std::string result_line(bool interrupted) {
  // A scripted result is used for interrupted and normal turns alike, so it hides the difference
  // in subtype.
  if (auto scripted = env_given("MOCK_TURN_RESULT")) {
    return *scripted;
  }
  const std::string_view subtype = interrupted ? "error_during_execution" : "success";
  return R"({"type":"result","subtype":")" + std::string(subtype) +
         R"(","session_id":"mock-session","result":"mock turn"})";
}

// A later turn opens as Claude Code's does, with a system init line: the
// first sign that the harness took up the message it was sent.
constexpr std::string_view k_turn_begun =
    "{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"mock-session\"}\n";

// Answers one turn; the scripting variables are read anew for every answer.
void answer_turn(const std::string& log_path, bool interrupted) {
  if (const auto delay_text = env_given("MOCK_TURN_RESULT_DELAY_MS")) {
    const auto delay = parse_u64(*delay_text);
    // Checked when a turn is answered, not at start, so a bad value shows up only after the first
    // message.
    if (!delay || *delay > k_max_result_delay_ms) {
      setting_error(
          "mock harness: MOCK_TURN_RESULT_DELAY_MS must be milliseconds from 0 "
          "through " +
          std::to_string(k_max_result_delay_ms) + "\n");
    }
    sleep_ms(*delay);
  }
  const bool once = env_is_set("MOCK_TURN_ONCE");
  (void)write_stdout(result_line(interrupted) + "\n");
  append_log_line(log_path, "TURN_ENDED");
  if (once) {
    end_process(k_status_ok);
  }
}

}  // namespace

void mock_turn_mode(const std::string& log_path) {
  if (const auto greeting = env_given("MOCK_STDOUT"); greeting && !greeting->empty()) {
    std::string_view text = *greeting;
    // Trailing newlines are cut and one is added back, so the greeting ends in exactly one however
    // it was scripted.
    while (text.ends_with('\n')) {
      text.remove_suffix(1);
    }
    (void)write_stdout(std::string(text) + "\n");
  }
  append_log_line(log_path, "TURN_STARTED");
  const bool hold = env_is_set("MOCK_TURN_HOLD");

  LineReader reader(STDIN_FILENO);
  for (std::uint64_t turn = 0;; ++turn) {
    // The hold affects turn 0 alone; later turns are answered at their first message.
    const bool answer_at_first_message = turn != 0 || !hold;
    for (;;) {
      const std::string line = next_logged_line(reader, log_path);
      // Tested before the hold, since an interrupt is what ends a held turn. A control request
      // that arrives as the first line of a turn also uses up that turn.
      if (is_control_request(line)) {
        append_log_line(log_path, "INTERRUPTED");
        mock_wait_for_interrupt_gate();
        answer_turn(log_path, /*interrupted=*/true);
        break;
      }
      if (answer_at_first_message) {
        // Without this variable a later turn prints no init line. With it, the line follows the
        // wait, so its appearance shows that the gate was opened.
        if (turn != 0 && env_given("MOCK_TURN_BEGIN_GATE")) {
          mock_wait_for_gate("MOCK_TURN_BEGIN_GATE");
          (void)write_stdout(k_turn_begun);
        }
        answer_turn(log_path, /*interrupted=*/false);
        break;
      }
      // A held first turn logs its messages and waits for an interrupt.
    }
  }
}

}  // namespace tallyforge::app::mock_harness
