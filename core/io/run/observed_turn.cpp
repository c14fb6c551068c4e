#include "core/io/run/observed_turn.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/domain/interpret/output_values.hpp"
#include "core/domain/servers/peer_message.hpp"
#include "core/io/printer.hpp"
#include "core/io/process/signals.hpp"
#include "core/support/text/utf8.hpp"

namespace tallyforge::io {
namespace {

using std::chrono::steady_clock;

constexpr std::chrono::milliseconds k_observe_poll{50};

// A line cut from the pending bytes: decoded, every "\r" and "\n" at its end
// removed.
std::string finish_line(std::string_view bytes) {
  std::string line = support::decode_lossy(bytes);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// Hands the child's standard input to the live turn and writes the opening
// frames. A harness that already closed its input only costs a warning: the
// turn may still end by itself, or at the deadline.
void open_controlled_turn(PipedChild& child, const ControlledTurn& turn) {
  control::LiveTurn& live = *turn.live;
  if (std::optional<support::Fd> pipe = child.take_stdin()) {
    live.attach_stdin_writer(std::make_unique<control::FdTurnSink>(std::move(*pipe)));
  }
  for (const std::string& frame : live.opening_frames(turn.prompt)) {
    if (auto written = live.write_to_active_turn(frame); !written) {
      write_warning("could not open the controlled turn: " + written.error().message);
      break;
    }
  }
}

// A line of a controlled turn goes to the turn's protocol first. A turn
// that is over is detached (its harness's standard input closes); a
// dialogue harness does not exit after its turn, so its turn ends here.
bool handle_controlled_line(control::LiveTurn& live, LineObserver& observer,
                            std::string_view line) {
  if (live.feed_harness_line(line)) {
    live.detach_active_turn();
    if (live.is_dialogue_turn()) {
      (void)observer.observe(line);
      return true;
    }
  }
  return observer.observe(line);
}

// A JSON-RPC peer's line is capped as the shared app-server's messages are;
// every other turn's lines are as long as the harness makes them.
std::size_t line_limit_of(const ControlledTurn* turn) {
  if (turn == nullptr || !turn->live->is_dialogue_turn()) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(domain::servers::k_peer_message_limit);
}

std::string line_too_long_text(const ProcessJob& job) {
  std::string text = "`" + job.argv.front() + "` sent a line larger than ";
  text.append(domain::servers::k_peer_message_limit_text);
  text.append(" on its standard output, so the turn was abandoned and the harness stopped");
  return text;
}

}  // namespace

// A line is read exactly as the after-run interpretation reads each line of
// the output (same trimming, same depth limit, repeated keys keep the last
// value), so the live stream shows the events the report lists, with the
// same indexes.
void TurnObserver::record(const domain::ActionEvent& event) {
  if (m_history.session == nullptr) return;
  const LineAppend appended =
      append_history_event(*m_history.session, m_history.id, m_history.selector, event);
  if (appended.line_written && m_history.written != nullptr) {
    m_history.written->insert(event.index);
  }
  if (appended.error) {
    std::string warning = appended.line_written ? "could not index" : "could not write";
    warning.append(" history event for `").append(m_history.selector).append("`: ");
    warning.append(domain::SystemError::from_os_error(*appended.error).text());
    write_warning(warning);
  }
}

bool TurnObserver::observe(std::string_view line) {
  const std::optional<nlohmann::json> value = domain::parse_output_value(line);
  if (!value) return false;
  for (const domain::ActionEvent& event : domain::collect_action_events(m_parser, *value)) {
    record(event);
    if (m_sink != nullptr && m_sink->on_event(m_harness, event)) return true;
  }
  return false;
}

domain::ProcessOutcome run_observed_turn(const ProcessJob& job, const AttemptControls& controls,
                                         LineObserver& observer, const ControlledTurn* turn) {
  auto launched = launch_attempt(job, controls, turn != nullptr ? StdinUse::turn : StdinUse::job);
  if (!launched) return std::move(launched.error());
  PipedChild& child = launched->child;
  const std::optional<Instant> deadline = launched->deadline;
  if (turn != nullptr) open_controlled_turn(child, *turn);

  std::string pending;
  bool observer_stopped = false;
  bool line_too_long = false;
  const std::size_t line_limit = line_limit_of(turn);
  WaitEnd end{WaitResult::exited, 0};
  const auto handle = [&](std::string_view bytes) {
    const std::string line = finish_line(bytes);
    return turn != nullptr ? handle_controlled_line(*turn->live, observer, line)
                           : observer.observe(line);
  };
  while (true) {
    if (cancel_requested(*controls.cancel)) {
      end.result = WaitResult::cancelled;
      break;
    }
    const Instant now = steady_clock::now();
    if (deadline && now >= *deadline) {
      end.result = WaitResult::deadline_passed;
      break;
    }
    Instant poll = now + k_observe_poll;
    if (deadline) poll = std::min(poll, *deadline);
    NextLine next = next_stdout_line(child, poll, line_limit);
    if (next.kind == NextLine::Kind::timed_out) {
      // A refused interrupt can finish a dialogue whose turn had ended; its
      // harness does not exit by itself.
      if (turn != nullptr && turn->live->dialogue_finished()) {
        turn->live->detach_active_turn();
        observer_stopped = true;
        break;
      }
      continue;
    }
    if (next.kind == NextLine::Kind::too_long) {
      drop_undelivered_stdout(child);
      line_too_long = true;
      break;
    }
    if (next.kind == NextLine::Kind::line) {
      pending += next.bytes;
      for (std::size_t newline = pending.find('\n');
           newline != std::string::npos && !observer_stopped; newline = pending.find('\n')) {
        const std::string line = pending.substr(0, newline + 1);
        pending.erase(0, newline + 1);
        observer_stopped = handle(line);
      }
      if (observer_stopped) break;
      continue;
    }
    // The output ended: a last line without a newline is still a line.
    if (!pending.empty() && handle(std::exchange(pending, {}))) {
      observer_stopped = true;
      break;
    }
    end = wait_for_exit(child, deadline, *controls.cancel);
    break;
  }

  domain::ProcessOutcome outcome;
  if (line_too_long) {
    outcome.status = domain::Status::nonzero;
    outcome.error = line_too_long_text(job);
  } else if (!observer_stopped) {
    set_wait_status(outcome, end, job, false);
  }
  // Only a process that exited by itself after the end of its output is left
  // to finish; every other end stops it with its group.
  const bool exited = !observer_stopped && !line_too_long && end.result == WaitResult::exited;
  return finish_attempt(std::move(*launched), std::move(outcome), !exited);
}

}  // namespace tallyforge::io
