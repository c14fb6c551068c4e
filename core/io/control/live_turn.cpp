// The live turn is one record of eight independently locked slots rather
// than one big lock: the accept thread must be able to write an interrupt
// frame to the harness while the turn thread is blocked reading it, and a
// delivery waiting up to five seconds for the shared app-server's answer
// must not stall the turn that will carry that answer. The order in which
// nested locks are taken (kind first) is what keeps this free of deadlock;
// every function below names its locks in that order.
#include "core/io/control/live_turn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/domain/control/stream_frames.hpp"
#include "core/io/printer.hpp"
#include "core/io/process/signals.hpp"
#include "core/support/text/trim.hpp"

namespace tallyforge::io::control {
namespace {

using Lock = std::lock_guard<std::mutex>;
using domain::Dialogue;
using domain::DialogueKind;
using domain::DialogueState;
using domain::DialogueStep;

constexpr std::string_view k_redirection_lost =
    "the interrupted turn ended before its redirection could be delivered; the message was not "
    "carried to another candidate";

ControlMechanism dialogue_mechanism(const Dialogue& dialogue) {
  return dialogue.kind == DialogueKind::codex ? ControlMechanism::codex_app_server
                                              : ControlMechanism::acp_cancel;
}

ControlMechanism http_mechanism(bool crush) {
  return crush ? ControlMechanism::crush_http : ControlMechanism::opencode_http;
}

}  // namespace

FdTurnSink::FdTurnSink(support::Fd fd, std::chrono::milliseconds wait)
    : m_fd(std::move(fd)), m_wait(wait) {
  // Without O_NONBLOCK a full pipe would block inside ::write, and the loop in write could check
  // neither its deadline nor a cancelled run.
  const int flags = ::fcntl(m_fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(m_fd.get(), F_SETFL, flags | O_NONBLOCK);
}

std::expected<void, TurnWriteError> FdTurnSink::write(std::string_view bytes) {
  using Clock = std::chrono::steady_clock;
  const auto fail = [](std::string message) {
    return std::unexpected(TurnWriteError{TurnWriteError::Kind::other, std::move(message)});
  };
  // One deadline covers the whole buffer: partial writes use up the same wait and do not restart
  // it.
  const Clock::time_point deadline = Clock::now() + m_wait;
  while (!bytes.empty()) {
    const ssize_t written = ::write(m_fd.get(), bytes.data(), bytes.size());
    if (written > 0) {
      // A pipe may take only part of the frame. If 4096 of 10000 bytes are accepted, the loop goes
      // on with the remaining 5904.
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return fail(domain::SystemError::from_errno(errno).text());
    }
    if (signal_cancelled()) return fail("the run was cancelled while the harness's input was full");
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return fail("the harness did not read its standard input within " +
                  std::to_string(m_wait.count()) + " ms");
    }
    // The poll is cut into slices of at most 50 ms so that a cancelled run is noticed soon: with
    // 120 ms left it waits up to 50, with 30 ms left up to 30. Its result is ignored because the
    // next write shows whether there is room.
    pollfd room{m_fd.get(), POLLOUT, 0};
    (void)::poll(&room, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 50)));
  }
  return {};
}

void InterruptAnswers::expect(std::uint64_t id) {
  Lock lock(m_mutex);
  // An empty entry means "awaited, not yet here". Assigning over an existing one drops an old
  // answer under the same id, so wait cannot return it.
  m_answers.insert_or_assign(id, std::nullopt);
}

bool InterruptAnswers::deliver(std::uint64_t id, nlohmann::json message) {
  {
    Lock lock(m_mutex);
    const auto it = m_answers.find(id);
    // Only ids registered by expect are taken; false tells the caller that nobody awaits this
    // message. That includes an answer arriving after wait timed out and erased its entry.
    if (it == m_answers.end()) return false;
    it->second = std::move(message);
  }
  // The condition variable is shared by all ids, so every waiter has to wake and look for its own.
  m_arrived.notify_all();
  return true;
}

std::optional<nlohmann::json> InterruptAnswers::wait(
    std::uint64_t id, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(m_mutex);
  while (true) {
    // Looked up afresh on each pass, because the mutex is released during wait_until and the map
    // may have changed. An id never passed to expect returns at once with nothing.
    const auto it = m_answers.find(id);
    if (it == m_answers.end()) return std::nullopt;
    // Checked before the deadline, so an answer that landed just as time ran out still counts.
    if (it->second) {
      std::optional<nlohmann::json> answer = std::move(it->second);
      m_answers.erase(it);
      return answer;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      m_answers.erase(it);
      return std::nullopt;
    }
    m_arrived.wait_until(lock, deadline);
  }
}

LiveTurn::LiveTurn(ControlMechanism mechanism, LiveTurnWarningSink warn)
    : m_warn(std::move(warn)), m_protocol(mechanism) {}

std::shared_ptr<LiveTurn> new_live_turn(ControlMechanism mechanism, LiveTurnWarningSink warn) {
  return std::make_shared<LiveTurn>(mechanism, std::move(warn));
}

std::string_view dialogue_source_label(const Dialogue& dialogue) {
  return dialogue.kind == DialogueKind::codex ? "jsonrpc:codex-app-server"
                                              : "jsonrpc:acp-session-update";
}

void LiveTurn::warn(std::string_view text) {
  if (m_warn) {
    m_warn(text);
  } else {
    write_warning(text);
  }
}

// --- turn lifecycle ---

void LiveTurn::begin_stdin_turn() {
  {
    // Each slot is reset under its own lock, released before the next is taken, so no two are
    // nested here. The flags go first so that the new turn does not inherit the last one's stop or
    // unbegun redirection.
    Lock lock(m_redirection_mutex);
    m_stopped = false;
    m_redirection_unanswered = false;
    m_redirection_unbegun = false;
  }
  {
    Lock lock(m_kind_mutex);
    m_kind = LiveTurnKind::stdin_turn;
    m_dialogue.reset();
    m_http.reset();
  }
  {
    Lock lock(m_attachment_mutex);
    m_attachment = {};
  }
  Lock lock(m_protocol_mutex);
  m_protocol = ControlMechanism::claude_control_request;
}

void LiveTurn::begin_dialogue_turn(Dialogue dialogue) {
  const ControlMechanism mechanism = dialogue_mechanism(dialogue);
  {
    Lock lock(m_kind_mutex);
    m_kind = LiveTurnKind::dialogue;
    m_dialogue = std::move(dialogue);
    m_http.reset();
  }
  {
    Lock lock(m_attachment_mutex);
    m_attachment = {};
  }
  Lock lock(m_protocol_mutex);
  m_protocol = mechanism;
}

void LiveTurn::begin_http_turn(bool crush) {
  {
    Lock lock(m_redirection_mutex);
    m_stopped = false;
    // Until take_deferred_interrupt reports that the prompt's set-up is through, an OpenCode
    // interrupt is deferred, not sent.
    m_http_reached = false;
    m_interrupt_deferred = false;
  }
  {
    Lock lock(m_kind_mutex);
    // The turn stays idle until attach_http_turn supplies the server and ids; an interrupt planned
    // before then finds no turn to stop.
    m_kind = LiveTurnKind::idle;
    m_crush = crush;
    m_dialogue.reset();
    m_http.reset();
  }
  {
    Lock lock(m_attachment_mutex);
    m_attachment = {};
  }
  Lock lock(m_protocol_mutex);
  m_protocol = http_mechanism(crush);
}

void LiveTurn::attach_stdin_writer(std::unique_ptr<TurnSink> sink) {
  Lock lock(m_writer_mutex);
  m_writer = std::move(sink);
}

void LiveTurn::attach_app_server_writer(std::unique_ptr<TurnSink> sink,
                                        std::shared_ptr<InterruptAnswers> answers,
                                        AppServerRef server, std::vector<std::string> command) {
  {
    Lock lock(m_attachment_mutex);
    // The command is kept beside the answers so that attachment_list_snapshot can still report it
    // after detach_active_turn has closed the attachment.
    m_attachment = {Attachment::State::open, std::move(answers), std::move(command), false};
  }
  {
    Lock lock(m_app_server_mutex);
    m_app_server = std::move(server);
  }
  Lock lock(m_writer_mutex);
  m_writer = std::move(sink);
}

void LiveTurn::attach_http_turn(servers::HttpTurn turn) {
  Lock lock(m_kind_mutex);
  // Accepts a first attachment or a replacement, but ignores a late one once end_turn has run or
  // another kind of turn has begun.
  if (m_kind != LiveTurnKind::idle && m_kind != LiveTurnKind::http) return;
  m_kind = LiveTurnKind::http;
  m_http = std::move(turn);
}

void LiveTurn::idle_turn() {
  Lock lock(m_kind_mutex);
  if (m_kind != LiveTurnKind::http) return;
  m_kind = LiveTurnKind::idle;
  m_http.reset();
}

std::vector<std::string> LiveTurn::opening_frames(std::string_view prompt) {
  Lock lock(m_kind_mutex);
  switch (m_kind) {
    case LiveTurnKind::dialogue:
      // The prompt argument is not used for a dialogue: its opening is the initialize request, and
      // later frames come out of on_dialogue_message.
      return domain::initialize_request(*m_dialogue);
    case LiveTurnKind::stdin_turn:
      return {*domain::stdin_user_frame(ControlMechanism::claude_control_request, prompt)};
    case LiveTurnKind::ended:
    case LiveTurnKind::idle:
    case LiveTurnKind::http:
      break;
  }
  return {};
}

bool LiveTurn::feed_harness_line(std::string_view line) {
  // Returns true when the caller should stop reading this turn. For turns other than dialogues the
  // kind lock is held to the end, so plan_interrupt cannot slip in between taking a due
  // redirection and writing it.
  std::unique_lock kind_lock(m_kind_mutex);
  if (m_kind == LiveTurnKind::ended) return true;
  if (m_kind == LiveTurnKind::dialogue) {
    DialogueStep step = domain::on_dialogue_message(*m_dialogue, line);
    // Released before writing, since a write can block for the sink's whole wait and would keep
    // interrupts and queries waiting with it.
    kind_lock.unlock();
    if (step.kind == DialogueStep::Kind::done) return true;
    for (const std::string& frame : step.lines) {
      if (auto written = write_to_active_turn(frame); !written) {
        warn("could not write a control frame: " + written.error().message);
        return true;
      }
    }
    return false;
  }
  // An idle turn is read like an HTTP one, with m_crush choosing the mechanism.
  const ControlMechanism mechanism = m_kind == LiveTurnKind::stdin_turn
                                         ? ControlMechanism::claude_control_request
                                         : http_mechanism(m_crush);
  if (domain::is_model_output_line(mechanism, line)) {
    // The redirected turn has reached the model: an interrupt now stops a
    // turn the model saw. (Its opening "system" line comes before Claude
    // Code asks the model, and an interrupt right after it would stop the
    // turn unseen.)
    Lock lock(m_redirection_mutex);
    // Only the unbegun mark falls here; m_redirection_unanswered stays until a result line.
    // Interrupts are thus accepted again as soon as the model works, while a turn that dies before
    // its result still counts the redirection as not carried.
    m_redirection_unbegun = false;
  }
  if (!domain::is_result_line(mechanism, line)) return false;
  // A result answers the turn in flight, a redirected one included; a due
  // redirection becomes the next turn, which awaits a result of its own.
  const std::optional<std::string> redirection = take_delivered_redirection();
  const std::optional<std::string> frame =
      redirection ? domain::stdin_user_frame(mechanism, *redirection) : std::nullopt;
  {
    // Say an interrupt with input "B" was served: the first result line finds it due, sets both
    // flags and sends the frame, and reading goes on. The result of that second turn finds nothing
    // due, clears both flags and ends the reading.
    Lock lock(m_redirection_mutex);
    m_redirection_unanswered = frame.has_value();
    m_redirection_unbegun = frame.has_value();
  }
  if (!frame) return true;
  // If this write fails the flags stay set. take_delivered_redirection has already emptied the
  // slot, so they are what lets redirection_never_carried still report the loss.
  if (auto written = write_to_active_turn(*frame); !written) {
    warn("the turn was interrupted but its redirection could not be delivered: " +
         written.error().message);
    return true;
  }
  return false;
}

std::expected<void, TurnWriteError> LiveTurn::write_to_active_turn(std::string_view bytes) {
  // Held across write and flush, so a frame from the accept thread and one from the turn's thread
  // cannot mix their bytes.
  Lock lock(m_writer_mutex);
  if (!m_writer) {
    return std::unexpected(
        TurnWriteError{TurnWriteError::Kind::not_connected, "no active turn to write to"});
  }
  if (auto written = m_writer->write(bytes); !written) return written;
  return m_writer->flush();
}

std::optional<std::string> LiveTurn::take_delivered_redirection() {
  Lock lock(m_redirection_mutex);
  // A pending redirection is left alone: its interrupt has no verdict yet and may still be
  // refused, which clears it.
  if (m_redirection.state != Redirection::State::due) return std::nullopt;
  std::string text = std::move(m_redirection.text);
  m_redirection = {};
  // The redirection is the next prompt, with a set-up of its own.
  m_http_reached = false;
  return text;
}

bool LiveTurn::take_deferred_interrupt() {
  Lock lock(m_redirection_mutex);
  // Marking the set-up as reached and collecting the deferred interrupt happen under one lock. An
  // interrupt therefore either was deferred in time to be returned here, or sees m_http_reached
  // and is sent directly; none falls between. The exchange hands it out only once.
  m_http_reached = true;
  return std::exchange(m_interrupt_deferred, false);
}

servers::InterruptState LiveTurn::interrupt_state() {
  Lock lock(m_redirection_mutex);
  if (m_redirection.state == Redirection::State::pending) {
    return servers::InterruptState::redirection_pending;
  }
  // A due redirection reads as not stopped, since set_pending_redirection cleared m_stopped and
  // making it due does not set it.
  return m_stopped ? servers::InterruptState::stopped : servers::InterruptState::none;
}

void LiveTurn::detach_active_turn() {
  {
    Lock lock(m_writer_mutex);
    m_writer.reset();
  }
  Lock lock(m_attachment_mutex);
  // The first detach turns an open attachment into a closed one that keeps its command and is not
  // lost. Detaching when it is already closed wipes it, lost flag included, so answers_lost has to
  // be asked before that.
  if (m_attachment.state == Attachment::State::open) {
    m_attachment.state = Attachment::State::closed;
    m_attachment.answers.reset();
    m_attachment.lost = false;
  } else {
    m_attachment = {};
  }
}

void LiveTurn::close_interrupt_answers() {
  Lock lock(m_attachment_mutex);
  if (m_attachment.state == Attachment::State::none) return;
  m_attachment.state = Attachment::State::closed;
  m_attachment.answers.reset();
  // Dropping the answers makes open_answers return null from now on; the lost flag sets this close
  // apart from an ordinary detach.
  m_attachment.lost = true;
}

void LiveTurn::end_turn() {
  bool queued_prompt = false;
  {
    Lock lock(m_kind_mutex);
    // Has to be read before the dialogue is reset two lines below, because a dialogue keeps its
    // queued prompt itself and not in m_redirection.
    queued_prompt = m_kind == LiveTurnKind::dialogue && m_dialogue && m_dialogue->queued_prompt;
    m_kind = LiveTurnKind::ended;
    m_dialogue.reset();
    m_http.reset();
  }
  bool redirection = false;
  {
    Lock lock(m_redirection_mutex);
    redirection = m_redirection.state != Redirection::State::none;
    m_redirection = {};
    m_redirection_unanswered = false;
    m_redirection_unbegun = false;
    m_interrupt_deferred = false;
  }
  {
    Lock lock(m_writer_mutex);
    m_writer.reset();
  }
  // Called after all locks are released, since the warning sink is a caller's function and may
  // take its time. A redirection in either place gives one warning.
  if (redirection || queued_prompt) warn(k_redirection_lost);
}

// --- queries ---

bool LiveTurn::is_dialogue_turn() {
  Lock lock(m_kind_mutex);
  return m_kind == LiveTurnKind::dialogue;
}

bool LiveTurn::stdin_turn_stopped() {
  Lock lock(m_kind_mutex);
  if (m_kind != LiveTurnKind::stdin_turn) return false;
  Lock stopped(m_redirection_mutex);
  // Kind first, then redirection, the same nesting as in plan_interrupt. The kind test matters
  // because mark_redirection_delivered can set m_stopped during other kinds of turn too.
  return m_stopped;
}

bool LiveTurn::dialogue_finished() {
  Lock lock(m_kind_mutex);
  // The dereference relies on a rule kept under the kind lock: m_dialogue is set together with the
  // dialogue kind and reset whenever the kind becomes another. The queries below depend on it as
  // well.
  return m_kind == LiveTurnKind::dialogue && m_dialogue->state == DialogueState::finished;
}

bool LiveTurn::dialogue_turn_running() {
  Lock lock(m_kind_mutex);
  return m_kind == LiveTurnKind::dialogue && m_dialogue->state == DialogueState::turn_running;
}

std::optional<std::pair<std::string, std::string>> LiveTurn::running_turn_ids() {
  Lock lock(m_kind_mutex);
  if (m_kind != LiveTurnKind::dialogue) return std::nullopt;
  return domain::running_turn(*m_dialogue);
}

std::optional<std::string> LiveTurn::dialogue_session_id() {
  Lock lock(m_kind_mutex);
  if (m_kind != LiveTurnKind::dialogue) return std::nullopt;
  return m_dialogue->session_id;
}

std::optional<std::string> LiveTurn::dialogue_reported_model() {
  Lock lock(m_kind_mutex);
  if (m_kind != LiveTurnKind::dialogue) return std::nullopt;
  return m_dialogue->reported_model;
}

std::optional<ModelMismatch> LiveTurn::dialogue_model_mismatch() {
  Lock lock(m_kind_mutex);
  if (m_kind != LiveTurnKind::dialogue || !m_dialogue->model_mismatch) return std::nullopt;
  const auto& [requested, reported] = *m_dialogue->model_mismatch;
  return ModelMismatch{requested, reported, std::string(dialogue_source_label(*m_dialogue))};
}

std::optional<AnswerText> LiveTurn::dialogue_answer_text() {
  Lock lock(m_kind_mutex);
  if (m_kind != LiveTurnKind::dialogue) return std::nullopt;
  const std::string_view text = support::trim_white_space(m_dialogue->answer_text);
  // An answer of nothing but white space counts as no answer.
  if (text.empty()) return std::nullopt;
  return AnswerText{std::string(text), std::string(dialogue_source_label(*m_dialogue))};
}

std::optional<TurnRefusal> LiveTurn::dialogue_refusal() {
  Lock lock(m_kind_mutex);
  if (m_kind != LiveTurnKind::dialogue || !m_dialogue->refusal) return std::nullopt;
  return TurnRefusal{*m_dialogue->refusal, std::string(dialogue_source_label(*m_dialogue))};
}

bool LiveTurn::redirection_never_carried() {
  Lock lock(m_kind_mutex);
  if (m_kind == LiveTurnKind::dialogue) return domain::redirection_never_ran(*m_dialogue);
  Lock redirection(m_redirection_mutex);
  // True while the redirection is pending or due, and also once it was sent but no result line has
  // followed.
  return m_redirection.state != Redirection::State::none || m_redirection_unanswered;
}

std::optional<std::string> LiveTurn::dialogue_unanswered() {
  Lock lock(m_kind_mutex);
  if (m_kind != LiveTurnKind::dialogue) return std::nullopt;
  return domain::unanswered_reason(*m_dialogue);
}

std::optional<domain::Usage> LiveTurn::dialogue_usage() {
  Lock lock(m_kind_mutex);
  if (m_kind != LiveTurnKind::dialogue || m_dialogue->usage.empty()) return std::nullopt;
  return m_dialogue->usage;
}

std::optional<AnswerText> LiveTurn::dialogue_agent_error() {
  Lock lock(m_kind_mutex);
  if (m_kind != LiveTurnKind::dialogue || !m_dialogue->agent_error) return std::nullopt;
  return AnswerText{*m_dialogue->agent_error, std::string(dialogue_source_label(*m_dialogue))};
}

std::optional<std::vector<std::string>> LiveTurn::attachment_list_snapshot() {
  Lock lock(m_attachment_mutex);
  // A closed attachment still returns its command; only one never opened, or wiped by a second
  // detach, returns nothing.
  if (m_attachment.state == Attachment::State::none) return std::nullopt;
  return m_attachment.command;
}

bool LiveTurn::answers_lost() {
  Lock lock(m_attachment_mutex);
  return m_attachment.state == Attachment::State::closed && m_attachment.lost;
}

// --- report ---

ControlMechanism LiveTurn::turn_protocol_kind() {
  Lock lock(m_protocol_mutex);
  return m_protocol;
}

std::vector<InterruptRecord> LiveTurn::interrupt_log() {
  Lock lock(m_log_mutex);
  return m_log;
}

std::optional<AppServerRef> LiveTurn::app_server_reference() {
  Lock lock(m_app_server_mutex);
  return m_app_server;
}

// --- delivery steps ---

void LiveTurn::set_pending_redirection(const std::optional<std::string>& redirection) {
  Lock lock(m_redirection_mutex);
  // A new interrupt takes back an earlier stop. For an interrupt without input the slot is
  // emptied, and that is how mark_redirection_delivered tells a plain stop from a redirection.
  m_stopped = false;
  if (redirection) {
    m_redirection = {Redirection::State::pending, *redirection};
  } else {
    m_redirection = {};
  }
}

bool LiveTurn::redirection_waiting_locked() {
  // The caller must hold m_kind_mutex, since the kind and the dialogue are read here without
  // locking.
  if (m_kind == LiveTurnKind::dialogue) {
    return domain::redirection_never_ran(*m_dialogue);
  }
  Lock lock(m_redirection_mutex);
  return m_redirection.state != Redirection::State::none || m_redirection_unbegun;
}

bool LiveTurn::defer_interrupt_before_model() {
  Lock lock(m_redirection_mutex);
  // The counterpart of take_deferred_interrupt: before the set-up is reached it leaves the flag
  // for the turn to collect, afterwards it declines and the interrupt is sent directly.
  if (m_http_reached) return false;
  m_interrupt_deferred = true;
  return true;
}

InterruptPlan LiveTurn::plan_interrupt(const std::optional<std::string>& redirection) {
  {
    Lock lock(m_log_mutex);
    // Counted before the outcome is known, refusals included, so that mark_redirection_lost can
    // tell a record is still to come. log_interrupt lowers it again.
    ++m_deliveries_in_flight;
  }
  Lock lock(m_kind_mutex);
  InterruptPlan plan;
  // A further interrupt would replace or cancel a redirection that is still
  // to be sent, or one the harness was sent and has not yet shown the model
  // at work on (it would stop the redirected turn before the model saw it),
  // leaving the earlier interrupt's answer untrue: it waits until then.
  if (m_kind != LiveTurnKind::ended && m_kind != LiveTurnKind::idle &&
      redirection_waiting_locked()) {
    plan.kind = InterruptPlan::Kind::redirection_waiting;
    return plan;
  }
  switch (m_kind) {
    case LiveTurnKind::ended:
    case LiveTurnKind::idle:
      return plan;
    case LiveTurnKind::dialogue: {
      std::optional<std::string> frame = domain::interrupt_request(*m_dialogue, redirection);
      // No frame means the dialogue has nothing to interrupt now, so the plan goes back as it was
      // made.
      if (!frame) return plan;
      plan.kind = InterruptPlan::Kind::frames;
      plan.mechanism = dialogue_mechanism(*m_dialogue);
      plan.frames.push_back(std::move(*frame));
      return plan;
    }
    case LiveTurnKind::stdin_turn: {
      std::uint64_t number = 0;
      {
        Lock counter(m_counter_mutex);
        // Gives each interrupt frame its own request id: a counter going from 4 to 5 yields
        // "tf-control-5".
        number = ++m_counter;
      }
      plan.kind = InterruptPlan::Kind::frames;
      plan.mechanism = ControlMechanism::claude_control_request;
      plan.frames.push_back(
          *domain::stdin_interrupt_frame(plan.mechanism, "tf-control-" + std::to_string(number)));
      // Recorded while the plan is made, before the frame goes out, so the delivery only has to
      // mark it due or clear it.
      set_pending_redirection(redirection);
      return plan;
    }
    case LiveTurnKind::http:
      plan.kind = InterruptPlan::Kind::http;
      plan.mechanism = http_mechanism(m_crush);
      // The delivery works from this plan after the kind lock is released, so its HTTP exchange
      // does not hold up the turn's thread.
      plan.http = m_http;
      set_pending_redirection(redirection);
      // Crush interrupts are never deferred. For a deferred one the redirection set just above
      // stays pending, since decide neither marks nor clears it.
      if (!m_crush && defer_interrupt_before_model())
        plan.kind = InterruptPlan::Kind::http_deferred;
      return plan;
  }
  return plan;
}

std::shared_ptr<InterruptAnswers> LiveTurn::open_answers() {
  Lock lock(m_attachment_mutex);
  // A closed attachment gives no answers, and the delivery then counts a written frame as served
  // without waiting.
  if (m_attachment.state != Attachment::State::open) return nullptr;
  return m_attachment.answers;
}

void LiveTurn::mark_redirection_delivered() {
  {
    Lock lock(m_redirection_mutex);
    if (m_redirection.state == Redirection::State::pending) {
      // Only a due redirection may be sent, so this change is what lets the next result line pick
      // it up.
      m_redirection.state = Redirection::State::due;
    } else {
      m_redirection = {};
      // Nothing pending means a plain stop, or a dialogue, whose redirection lives in the dialogue
      // itself and is settled further down.
      m_stopped = true;
    }
  }
  // A dialogue whose turn ended before this verdict holds its redirection:
  // it goes out now, from here, since the turn's reader has nothing left to
  // read that would send it.
  DialogueStep step;
  {
    Lock lock(m_kind_mutex);
    if (m_kind != LiveTurnKind::dialogue) return;
    // The frames are taken under the kind lock but written after it is released, so a blocked
    // write does not hold up the turn's reader.
    step = domain::settle_interrupt(*m_dialogue, true);
  }
  for (const std::string& frame : step.lines) {
    if (auto written = write_to_active_turn(frame); !written) {
      warn("the turn was interrupted but its redirection could not be delivered: " +
           written.error().message);
      return;
    }
  }
}

void LiveTurn::clear_pending_redirection() {
  {
    Lock lock(m_redirection_mutex);
    // This lock is released before the kind lock is taken; holding both in this order would
    // reverse the nesting used in plan_interrupt and could deadlock.
    m_redirection = {};
  }
  // Under the kind lock, so the turn's reader cannot send the queued prompt
  // in between; a dialogue held for this verdict finishes.
  Lock lock(m_kind_mutex);
  if (m_kind == LiveTurnKind::dialogue) (void)domain::settle_interrupt(*m_dialogue, false);
}

void LiveTurn::log_interrupt(InterruptRecord record) {
  Lock lock(m_log_mutex);
  if (m_deliveries_in_flight > 0) --m_deliveries_in_flight;
  m_log.push_back(std::move(record));
  // Finishes a loss reported while this delivery was in flight. With one in flight,
  // mark_redirection_lost only sets the flag; when the delivery then logs its record the count
  // falls to 0 and the mark lands on it, or, if it was refused, on the newest earlier redirection
  // that was served.
  if (m_redirection_lost && (m_log.back().redirected || m_deliveries_in_flight == 0)) {
    mark_last_redirected();
  }
}

void LiveTurn::mark_redirection_lost() {
  Lock lock(m_log_mutex);
  m_redirection_lost = true;
  // With a delivery still in flight the record to mark may not be in the log yet, so the flag
  // waits for log_interrupt.
  if (m_deliveries_in_flight == 0) mark_last_redirected();
}

void LiveTurn::mark_last_redirected() {
  // The caller must hold m_log_mutex. The flag is cleared even if no record matches, so one loss
  // marks at most one record.
  m_redirection_lost = false;
  for (auto record = m_log.rbegin(); record != m_log.rend(); ++record) {
    // Searched from the newest back, passing over refusals and plain stops, since neither carried
    // a message that could be lost.
    if (record->served && record->redirected) {
      record->redirection_lost = true;
      return;
    }
  }
}

}  // namespace tallyforge::io::control
