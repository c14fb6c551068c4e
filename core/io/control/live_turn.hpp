// LiveTurn: the state of a `run --control` run's turn in flight, shared by
// the thread that runs the turn and the control socket's accept thread.
//
// The turn runners drive it as a turn begins, writes to the harness, reads
// the harness's output and ends; interrupt delivery (interrupt_delivery.hpp)
// reads and changes it while the turn goes on; the run engine reads the
// interrupt log, the mechanism and the app-server reference for the report
// after the turns. Only a controlled run has one; the control socket
// listener creates it.
//
// Thread-safe. Eight slots, each behind its own lock. Nested locks are taken
// kind slot first, then one of the interrupt counter, the redirection slot
// or the writer slot; no lock is held while waiting on an InterruptAnswers,
// and the kind lock is never held across delivery I/O. A slot whose holder
// threw half-way stays usable. Warnings (a frame that could not be written,
// a redirection lost at the end of a turn) go to the warning sink, by
// default standard error.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/domain/control/control_wire.hpp"
#include "core/domain/harness/harness_registry.hpp"
#include "core/domain/report/control_report.hpp"
#include "core/domain/servers/dialogue.hpp"
#include "core/io/servers/http_turn.hpp"
#include "core/support/fs.hpp"

namespace tallyforge::io::control {

using domain::AppServerRef;
using domain::ControlMechanism;
using domain::InterruptRecord;

// A write to the turn that failed; not_connected when no sink is attached.
struct TurnWriteError {
  enum class Kind : std::uint8_t { not_connected, other };
  Kind kind = Kind::other;
  std::string message;
};

// The byte sink to the harness: its standard input, or the line sink of the
// connection to a shared app-server. Destroying it closes it.
class TurnSink {
 public:
  virtual ~TurnSink() = default;
  virtual std::expected<void, TurnWriteError> write(std::string_view bytes) = 0;
  virtual std::expected<void, TurnWriteError> flush() = 0;
};

// How long a write waits for a harness to make room in its standard input.
inline constexpr std::chrono::milliseconds k_turn_write_wait{10000};

// A sink over a descriptor it owns (a child's standard-input pipe). Writes
// go straight to the descriptor, so flush has nothing to do. A harness that
// stops reading must not hold the turn's reader (or the control socket)
// past its deadline or a cancellation: the descriptor is non-blocking, a
// write waits for room at most `wait`, and gives up at once when the
// process is told to cancel.
class FdTurnSink final : public TurnSink {
 public:
  explicit FdTurnSink(support::Fd fd, std::chrono::milliseconds wait = k_turn_write_wait);
  std::expected<void, TurnWriteError> write(std::string_view bytes) override;
  std::expected<void, TurnWriteError> flush() override { return {}; }

 private:
  support::Fd m_fd;
  std::chrono::milliseconds m_wait;
};

// The answers to the interrupt requests a delivery awaits from the shared
// Codex app-server, by JSON-RPC id. Shared by the live turn, the app-server
// turn that reads the connection, and a delivery that waits.
class InterruptAnswers {
 public:
  // Enters `id` as awaited (an entry for the same id is replaced).
  void expect(std::uint64_t id);
  // Stores the message when `id` is awaited and wakes every waiter; false
  // (the message dropped) when nobody awaits it.
  bool deliver(std::uint64_t id, nlohmann::json message);
  // The answer for `id` once it arrives, or none at the deadline; the entry
  // is removed either way.
  std::optional<nlohmann::json> wait(std::uint64_t id,
                                     std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex m_mutex;
  std::condition_variable m_arrived;
  std::map<std::uint64_t, std::optional<nlohmann::json>> m_answers;
};

// deliver_interrupt_answer: what the app-server turn's reading loop offers
// every message without "method" and with a non-negative integer "id".
inline bool deliver_interrupt_answer(InterruptAnswers& answers, std::uint64_t id,
                                     nlohmann::json message) {
  return answers.deliver(id, std::move(message));
}

enum class LiveTurnKind : std::uint8_t { ended, stdin_turn, dialogue, idle, http };

// The requested and the reported model of a turn refused for a mismatch,
// with the dialogue's source label.
struct ModelMismatch {
  std::string requested;
  std::string reported;
  std::string source;
};

// A request of the dialogue that the harness refused, with the dialogue's
// source label.
struct TurnRefusal {
  domain::DialogueRefusal refusal;
  std::string source;
};

struct AnswerText {
  std::string text;
  std::string source;
};

// What interrupt delivery prepared under the kind lock.
struct InterruptPlan {
  // http_deferred: an OpenCode turn not yet past its set-up; the turn sends
  // the interrupt itself once it is (take_deferred_interrupt).
  // redirection_waiting: an earlier interrupt's redirection has not yet
  // gone to the harness as the next prompt, or has and the harness has not
  // yet shown the model at work on it; nothing was sent or changed.
  enum class Kind : std::uint8_t { no_turn, frames, http, http_deferred, redirection_waiting };
  Kind kind = Kind::no_turn;
  ControlMechanism mechanism = ControlMechanism::claude_control_request;
  std::vector<std::string> frames;        // frames
  std::optional<servers::HttpTurn> http;  // http: a copy of the turn
};

using LiveTurnWarningSink = std::function<void(std::string_view)>;

class LiveTurn {
 public:
  // Prefer new_live_turn; `warn` empty: write_warning on standard error.
  LiveTurn(ControlMechanism mechanism, LiveTurnWarningSink warn);

  // Turn lifecycle (the thread that runs the turn).
  void begin_stdin_turn();
  void begin_dialogue_turn(domain::Dialogue dialogue);
  void begin_http_turn(bool crush);
  void attach_stdin_writer(std::unique_ptr<TurnSink> sink);
  void attach_app_server_writer(std::unique_ptr<TurnSink> sink,
                                std::shared_ptr<InterruptAnswers> answers, AppServerRef server,
                                std::vector<std::string> command);
  void attach_http_turn(servers::HttpTurn turn);
  void idle_turn();
  std::vector<std::string> opening_frames(std::string_view prompt);
  // True when the turn is over (the runner then detaches it).
  bool feed_harness_line(std::string_view line);
  std::expected<void, TurnWriteError> write_to_active_turn(std::string_view bytes);
  std::optional<std::string> take_delivered_redirection();
  servers::InterruptState interrupt_state();
  // OpenCode: the latest prompt's answer opened. True when an interrupt was
  // held back until then: the caller now sends it to the server and then
  // marks its redirection delivered (or clears it when that failed).
  bool take_deferred_interrupt();
  void detach_active_turn();
  void close_interrupt_answers();
  void end_turn();

  // Queries of the dialogue outcome and the app-server turn.
  bool is_dialogue_turn();
  // A stdin turn that an interrupt without a redirection stopped.
  bool stdin_turn_stopped();
  bool dialogue_turn_running();
  // The dialogue is over, possibly by a verdict on an interrupt that came
  // after its turn ended (the turn's reader then ends the turn).
  bool dialogue_finished();
  std::optional<std::pair<std::string, std::string>> running_turn_ids();
  std::optional<std::string> dialogue_session_id();
  std::optional<std::string> dialogue_reported_model();
  std::optional<ModelMismatch> dialogue_model_mismatch();
  std::optional<AnswerText> dialogue_answer_text();
  std::optional<TurnRefusal> dialogue_refusal();
  // A redirection an interrupt took has not become a turn the harness took:
  // still waiting to be sent, a dialogue's that never ran, or a stdin
  // turn's user frame that got no result before the harness ended (or could
  // not be written). Asked once the turn is over, before end_turn.
  bool redirection_never_carried();
  std::optional<std::string> dialogue_unanswered();
  std::optional<domain::Usage> dialogue_usage();
  // The agent's error that stood in for the answer, with the dialogue's
  // source label.
  std::optional<AnswerText> dialogue_agent_error();
  std::optional<std::vector<std::string>> attachment_list_snapshot();
  bool answers_lost();

  // The report, after the turns.
  ControlMechanism turn_protocol_kind();
  std::vector<InterruptRecord> interrupt_log();
  std::optional<AppServerRef> app_server_reference();

  // Interrupt delivery's steps (interrupt_delivery.cpp).
  InterruptPlan plan_interrupt(const std::optional<std::string>& redirection);
  std::shared_ptr<InterruptAnswers> open_answers();
  // Served: a stdin or HTTP redirection becomes due; a dialogue's queued
  // prompt may become its next turn, and is sent from here when the turn
  // already ended waiting for this verdict.
  void mark_redirection_delivered();
  // Refused: the redirection and a dialogue's queued prompt are dropped; a
  // dialogue whose turn ended waiting for this verdict finishes.
  void clear_pending_redirection();
  void log_interrupt(InterruptRecord record);
  // Marks the interrupt whose redirection the turn lost as one whose
  // redirected turn never ran: the last served one with a redirection, or,
  // while a delivery is still on its way to the log, that one.
  void mark_redirection_lost();

 private:
  struct Redirection {
    enum class State : std::uint8_t { none, pending, due };
    State state = State::none;
    std::string text;
  };
  struct Attachment {
    enum class State : std::uint8_t { none, open, closed };
    State state = State::none;
    std::shared_ptr<InterruptAnswers> answers;  // open only
    std::vector<std::string> command;
    bool lost = false;  // closed only
  };

  void warn(std::string_view text);
  // The redirection wanted by a stdin or HTTP interrupt replaces the slot.
  void set_pending_redirection(const std::optional<std::string>& redirection);
  // With the kind lock held: a redirection is taken and not yet sent as the
  // next prompt (the slot holds one, or the dialogue has one queued).
  bool redirection_waiting_locked();
  // OpenCode: holds the interrupt back while the turn is in its set-up.
  bool defer_interrupt_before_model();

  LiveTurnWarningSink m_warn;

  std::mutex m_kind_mutex;
  LiveTurnKind m_kind = LiveTurnKind::ended;
  bool m_crush = false;
  std::optional<domain::Dialogue> m_dialogue;
  std::optional<servers::HttpTurn> m_http;

  // A delivery logs its record after its frames went out, so the turn can
  // end (and find its redirection lost) before the record is there.
  void mark_last_redirected();
  std::mutex m_log_mutex;
  std::vector<InterruptRecord> m_log;
  std::size_t m_deliveries_in_flight = 0;  // planned, not yet logged
  bool m_redirection_lost = false;         // to mark when the delivery logs

  std::mutex m_counter_mutex;
  std::uint64_t m_counter = 0;

  std::mutex m_attachment_mutex;
  Attachment m_attachment;

  std::mutex m_protocol_mutex;
  ControlMechanism m_protocol;

  std::mutex m_writer_mutex;
  std::unique_ptr<TurnSink> m_writer;

  std::mutex m_redirection_mutex;
  Redirection m_redirection;
  // Stdin: the redirection went out as a user frame (or failed to) and no
  // result line has answered it yet.
  bool m_redirection_unanswered = false;
  // Stdin: ... and the harness has printed nothing of the model's since, so
  // the model may not have been asked yet.
  bool m_redirection_unbegun = false;
  // An interrupt without a redirection was served since the turn began.
  bool m_stopped = false;
  // OpenCode: the latest prompt's answer has opened; an interrupt that came
  // before is held back until it does.
  bool m_http_reached = false;
  bool m_interrupt_deferred = false;

  std::mutex m_app_server_mutex;
  std::optional<AppServerRef> m_app_server;
};

std::shared_ptr<LiveTurn> new_live_turn(ControlMechanism mechanism, LiveTurnWarningSink warn = {});

// The dialogue's source label: "jsonrpc:codex-app-server" or
// "jsonrpc:acp-session-update".
std::string_view dialogue_source_label(const domain::Dialogue& dialogue);

}  // namespace tallyforge::io::control
