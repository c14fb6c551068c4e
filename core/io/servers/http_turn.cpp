// The HTTP turn. One thread (the caller) reads the event stream and decides;
// each prompt (the first and every redirection) is sent by a thread of its
// own, because a control server holds the prompt request open for as long
// as it works on it.
//
// Prompt threads share only a failure slot and a wake value with the turn
// thread. A wake carries the generation of the prompt that failed: a late
// answer of an older prompt (say the 409 of a prompt that an interrupt
// aborted, arriving just after its redirection was submitted) must not end
// the redirected turn, so wakes older than the current generation are
// dropped.
//
// OpenCode names the prompt each answer message replies to, so the answer
// is gathered per prompt: a redirection's admission starts it afresh, and
// text of a message answering an older prompt (the interrupted turn's) is
// not part of it. The first answer message of the latest prompt is also the
// moment the turn got past its set-up. OpenCode 1.19 stopped before that
// either lets the turn run on regardless (the abort is lost) or, on a
// server just started, keeps the interrupted set-up and fails every later
// prompt of the server at once (busy, then idle, with no answer message),
// which is why turn control holds an interrupt back until then
// (model_reached), why a prompt that goes idle with no answer message at
// all fails the turn and marks the server unusable (never_ran), and why so
// does the turn's own interrupt at its deadline or cancellation before then
// (stopped_in_setup). A redirection's prompt is held to more: OpenCode
// opens its answer message before it asks the model, and an interrupt sent
// in between stops the redirected turn before the model saw it, so there
// the model counts as reached at its first words or permission request.
//
// The loop looks at the deadline, the cancel flags and the wake value at
// least every 2 s (the event stream's receive timeout). A deadline or a
// cancellation interrupts the session's turn on the server once. The prompt
// threads are then not waited for as they would be at a normal end: their
// exchanges are aborted (their connections shut down) and the threads
// joined, so no thread outlives the turn and the result is not held up by a
// server that keeps a prompt open.
#include "core/io/servers/http_turn.hpp"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/io/printer.hpp"
#include "core/io/process/signals.hpp"
#include "core/support/text/trim.hpp"
#include "core/support/time/utc_time.hpp"

namespace tallyforge::io::servers {

namespace {

using domain::servers::HttpRequestSpec;
using domain::servers::SseEvent;
using Clock = std::chrono::steady_clock;

constexpr auto k_probe_pause = std::chrono::milliseconds(200);

std::string now_text() {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  return support::format_utc_millis(static_cast<support::UnixMillis>(millis));
}

std::string hex(std::uint64_t value, int digits) {
  static constexpr char k_digits[] = "0123456789abcdef";
  std::string out(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = k_digits[value & 0xF];
    value >>= 4;
  }
  return out;
}

HttpIoError invalid_data(std::string message) {
  return HttpIoError{HttpIoError::Kind::invalid_data, 0, std::move(message)};
}

std::string trimmed(std::string_view text) { return std::string(support::trim_white_space(text)); }

struct PromptFailure {
  std::uint64_t generation = 0;
  std::string message;
};

// What a turn shares with its prompt threads.
struct TurnShared {
  std::atomic<std::uint64_t> generation{0};
  std::mutex failure_mutex;
  std::optional<PromptFailure> failure;
  // 0: no wake; else the failed prompt's generation plus one.
  std::atomic<std::uint64_t> wake{0};
};

struct PromptThread {
  std::shared_ptr<ExchangeAbort> abort;
  std::thread thread;
};

void prompt_submission_main(const ControlTarget& target, const HttpSessionIds& ids,
                            const std::string& text, std::uint64_t generation, TurnShared& shared,
                            ExchangeAbort& abort) {
  const auto response =
      http_request(target, domain::servers::prompt_request_http(ids, text), &abort);
  std::string message;
  if (!response) {
    message = "could not submit the prompt: " + response.error().message;
  } else if (response->status >= 200 && response->status <= 299) {
    return;
  } else {
    message = "the control server refused the prompt (" +
              domain::servers::fmt_http_status(response->status) + "): " + trimmed(response->body);
  }
  {
    std::lock_guard lock(shared.failure_mutex);
    shared.failure = PromptFailure{generation, std::move(message)};
  }
  shared.wake.store(generation + 1);
}

class TurnRun {
 public:
  TurnRun(const HttpTurn& turn, const HttpTurnRequest& request)
      : m_turn(turn), m_request(request), m_crush(domain::servers::is_crush(turn.ids)) {}

  ~TurnRun() {
    for (PromptThread& prompt : m_prompts) {
      if (prompt.thread.joinable()) {
        prompt.abort->abort();
        prompt.thread.join();
      }
    }
  }

  HttpTurnResult run();

 private:
  enum class End : std::uint8_t { normal, deadline, cancelled };

  void spawn_prompt(std::string text, std::uint64_t generation);
  bool submit_due_redirection();
  InterruptState interrupt_state() const;
  bool cancelled() const;
  // True when a wake of the current generation is due; older wakes are dropped.
  bool woken();
  void answer_permission(const domain::servers::PermissionRequest& request);
  // OpenCode: the latest prompt was admitted as message `message_id`.
  void start_answer(std::string message_id);
  // OpenCode: a message of the answer opened; reports the first one that
  // answers the latest prompt to turn control.
  void note_answer_message(const SseEvent& event);
  // Tells turn control, once per prompt, that the model is at work on it.
  void reach_model();
  bool answers_latest_prompt(const std::string& message_id) const;
  void warn(std::string_view text) const;

  const HttpTurn& m_turn;
  const HttpTurnRequest& m_request;
  const bool m_crush;
  TurnShared m_shared;
  std::vector<PromptThread> m_prompts;
  std::vector<std::string> m_events;
  std::string m_answer;
  std::string m_prompt_message;                // empty: the server named none
  std::vector<std::string> m_answer_messages;  // those answering it
  // A redirection went out: its prompt counts as reaching the model only at
  // the model's first words or permission request, since OpenCode opens
  // the answer message before it asks the model, and an interrupt sent
  // then stops the redirected turn unseen.
  bool m_redirected = false;
  bool m_model_reached = false;  // for the latest prompt
  bool m_redirection_lost = false;
  std::optional<std::string> m_error;  // the server's last word on the session
};

void TurnRun::warn(std::string_view text) const {
  if (m_request.warn) {
    m_request.warn(text);
  } else {
    write_warning(text);
  }
}

void TurnRun::spawn_prompt(std::string text, std::uint64_t generation) {
  PromptThread prompt{std::make_shared<ExchangeAbort>(), {}};
  prompt.thread = std::thread([this, text = std::move(text), generation, abort = prompt.abort] {
    prompt_submission_main(m_turn.server, m_turn.ids, text, generation, m_shared, *abort);
  });
  m_prompts.push_back(std::move(prompt));
}

bool TurnRun::submit_due_redirection() {
  if (!m_request.take_redirection) {
    return false;
  }
  std::optional<std::string> text = m_request.take_redirection();
  if (!text) {
    return false;
  }
  const std::uint64_t generation = m_shared.generation.fetch_add(1) + 1;
  m_shared.wake.store(0);
  m_redirected = true;
  spawn_prompt(std::move(*text), generation);
  return true;
}

InterruptState TurnRun::interrupt_state() const {
  return m_request.interrupt_state ? m_request.interrupt_state() : InterruptState::none;
}

bool TurnRun::cancelled() const {
  if (m_request.cancel != nullptr) {
    return cancel_requested(*m_request.cancel);
  }
  return signal_cancelled();
}

bool TurnRun::woken() {
  const std::uint64_t wake = m_shared.wake.load();
  if (wake == 0) {
    return false;
  }
  if (wake - 1 < m_shared.generation.load()) {
    std::uint64_t expected = wake;
    m_shared.wake.compare_exchange_strong(expected, 0);
    return false;
  }
  return true;
}

void TurnRun::answer_permission(const domain::servers::PermissionRequest& request) {
  const auto reply = domain::servers::permission_reply_request(m_turn.ids, request, m_request.deny);
  if (!reply) {
    warn("ignored a permission request for another session (" + request.session.value_or("") + ")");
    return;
  }
  const auto response = http_request(m_turn.server, *reply);
  if (!response) {
    warn("could not answer the control server's permission request: " + response.error().message);
  } else if (response->status < 200 || response->status > 299) {
    warn("the control server refused a permission answer (" +
         domain::servers::fmt_http_status(response->status) + "): " + trimmed(response->body));
  }
}

void TurnRun::start_answer(std::string message_id) {
  m_prompt_message = std::move(message_id);
  m_answer_messages.clear();
  m_answer.clear();
  m_error.reset();
  m_model_reached = false;
}

void TurnRun::reach_model() {
  if (std::exchange(m_model_reached, true)) return;
  if (m_request.model_reached && m_request.model_reached()) m_redirection_lost = true;
}

void TurnRun::note_answer_message(const SseEvent& event) {
  if (!m_prompt_message.empty() && event.parent_id != m_prompt_message) return;
  if (std::find(m_answer_messages.begin(), m_answer_messages.end(), event.message_id) !=
      m_answer_messages.end()) {
    return;
  }
  m_answer_messages.push_back(event.message_id);
  if (!m_redirected) reach_model();
}

bool TurnRun::answers_latest_prompt(const std::string& message_id) const {
  return std::find(m_answer_messages.begin(), m_answer_messages.end(), message_id) !=
         m_answer_messages.end();
}

HttpTurnResult TurnRun::run() {
  HttpTurnResult result;
  result.started_at = now_text();
  const auto start = Clock::now();
  const bool has_deadline =
      m_request.deadline || m_request.timeout > std::chrono::nanoseconds::zero();
  Clock::time_point deadline = Clock::time_point::max();
  if (m_request.deadline) {
    deadline = *m_request.deadline;
  } else if (has_deadline) {
    deadline = start + m_request.timeout;
  }

  auto connection = connect_control_server(m_turn.server.address, k_event_stream_timeout);
  if (connection) {
    if (auto written = write_http_request(
            connection->get(), domain::servers::events_request(m_turn.ids), m_turn.server.address);
        !written) {
      connection = std::unexpected(std::move(written).error());
    }
  }
  if (!connection) {
    HttpTurnResult failed = not_started_result("could not follow the control server's events: " +
                                               connection.error().message);
    failed.started_at = result.started_at;
    return failed;
  }
  EventStream stream(std::move(*connection));
  spawn_prompt(m_request.prompt, 0);

  const std::optional<std::string_view> own_session =
      m_crush ? std::nullopt
              : std::optional<std::string_view>(domain::servers::session_id_of(m_turn.ids));
  // Only an idle after the server took up the latest prompt ends the turn:
  // an interrupted OpenCode turn goes idle (sometimes twice), and that idle
  // may come after its redirection went out. OpenCode says once for each
  // prompt that it took it, so its turn counts them.
  bool admitted = false;
  std::uint64_t taken = 0;
  bool closed = false;
  // The turn seemed over while an interrupt's redirection was on its way.
  bool ending = false;
  // At an end event: go on with a due redirection, wait for one on its way,
  // or say the turn is over.
  const auto turn_over = [&] {
    ending = false;
    if (submit_due_redirection()) {
      admitted = false;
      return false;
    }
    ending = interrupt_state() == InterruptState::redirection_pending;
    return !ending;
  };
  End end = End::normal;
  std::optional<std::string> error;
  bool never_ran = false;
  for (;;) {
    if (cancelled()) {
      end = End::cancelled;
      break;
    }
    if (!m_crush && submit_due_redirection()) {
      ending = false;
      admitted = false;
    }
    if (ending && turn_over()) {
      break;
    }
    if (woken()) {
      admitted = false;
      if (!submit_due_redirection()) {
        break;
      }
    }
    if (has_deadline && Clock::now() >= deadline) {
      end = End::deadline;
      break;
    }
    EventRead read = stream.next();
    if (read.kind == EventRead::Kind::timed_out) {
      // A served interrupt without a redirection ends an OpenCode turn once
      // its stream goes quiet, should the server never report the stopped
      // turn idle.
      if (!m_crush && interrupt_state() == InterruptState::stopped) {
        break;
      }
      continue;
    }
    if (read.kind == EventRead::Kind::refused) {
      error = "the control server refused the event subscription (" +
              domain::servers::fmt_http_status(read.status) + ")";
      break;
    }
    if (read.kind == EventRead::Kind::failed) {
      error = "the control server's event subscription cannot be read: " + read.error.text;
      break;
    }
    if (read.kind == EventRead::Kind::closed) {
      closed = true;
      break;
    }
    m_events.push_back(read.payload);
    const SseEvent event = domain::servers::parse_sse_event(m_crush, read.payload, own_session);
    bool finished = false;
    switch (event.kind) {
      case SseEvent::Kind::permission:
        if (admitted && m_redirected && !m_answer_messages.empty()) reach_model();
        answer_permission(*event.request);
        break;
      case SseEvent::Kind::admitted:
        ++taken;
        admitted = m_crush || taken > m_shared.generation.load();
        if (admitted && !m_crush) start_answer(event.message_id);
        break;
      case SseEvent::Kind::assistant:
        if (admitted) note_answer_message(event);
        break;
      case SseEvent::Kind::text:
        if (m_crush || answers_latest_prompt(event.message_id)) m_answer += event.text;
        if (!m_crush && answers_latest_prompt(event.message_id)) reach_model();
        break;
      case SseEvent::Kind::error:
        if (admitted) m_error = event.text;
        break;
      case SseEvent::Kind::idle:
        never_ran = admitted && !m_crush && m_answer_messages.empty();
        finished = never_ran || (admitted && turn_over());
        break;
      case SseEvent::Kind::other:
        break;
    }
    if (finished) {
      break;
    }
  }

  // The failure slot is read before any prompt exchange is aborted, so an
  // abort never shows as the turn's failure.
  std::optional<PromptFailure> failure;
  if (end == End::normal) {
    for (PromptThread& prompt : m_prompts) {
      prompt.thread.join();
    }
  } else {
    (void)http_request(m_turn.server, domain::servers::interrupt_request_http(m_turn.ids));
  }
  {
    std::lock_guard lock(m_shared.failure_mutex);
    failure = m_shared.failure;
  }
  const std::uint64_t generation = m_shared.generation.load();
  const bool current_failure = failure && failure->generation == generation;
  // The event stream ended under the turn before the server took up the
  // redirection that went out as its latest prompt.
  const bool redirection_cut_off = (closed || error) && generation > 0 && !admitted;

  if (error) {
    result.outcome = {HttpTurnOutcome::Kind::failed, std::move(error)};
  } else if (end == End::cancelled) {
    result.outcome = {HttpTurnOutcome::Kind::cancelled, std::nullopt};
  } else if (current_failure) {
    result.outcome = {
        end == End::deadline ? HttpTurnOutcome::Kind::timed_out : HttpTurnOutcome::Kind::failed,
        failure->message};
  } else if (never_ran) {
    std::string text = "the control server went idle without taking the prompt to the model";
    if (m_error) text.append(": ").append(*m_error);
    result.outcome = {HttpTurnOutcome::Kind::failed, std::move(text)};
  } else if (closed) {
    result.outcome = {HttpTurnOutcome::Kind::failed,
                      "the control server closed the event stream before the turn ended"};
  } else if (end == End::deadline) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(m_request.timeout).count();
    result.outcome = {HttpTurnOutcome::Kind::timed_out,
                      "the harness turn exceeded its " + std::to_string(seconds) +
                          "s deadline and was terminated by tallyforge"};
  } else {
    result.outcome = {HttpTurnOutcome::Kind::completed, std::nullopt};
  }

  result.never_ran = never_ran;
  result.stopped_in_setup = end != End::normal && !m_crush && m_answer_messages.empty();
  // The prompt that never ran was a redirection, or one was waiting for it.
  result.redirection_lost =
      m_redirection_lost || redirection_cut_off ||
      (never_ran && (generation > 0 || interrupt_state() == InterruptState::redirection_pending));
  std::string answer = trimmed(m_answer);
  if (!answer.empty()) {
    result.answer = std::move(answer);
  }
  for (std::size_t i = 0; i < m_events.size(); ++i) {
    if (i > 0) result.events_text += "\n";
    result.events_text += m_events[i];
  }
  result.finished_at = now_text();
  result.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  return result;
}

}  // namespace

std::string make_session_uuid(std::string_view name) {
  std::uint64_t hash = 14695981039346656037ULL;
  const auto mix = [&hash](unsigned char byte) {
    hash ^= byte;
    hash *= 1099511628211ULL;
  };
  for (const char c : name) {
    mix(static_cast<unsigned char>(c));
  }
  const auto pid = static_cast<std::uint32_t>(::getpid());
  for (int shift = 0; shift < 32; shift += 8) {
    mix(static_cast<unsigned char>((pid >> shift) & 0xFF));
  }
  return hex(hash >> 32, 8) + "-" + hex((hash >> 16) & 0xFFFF, 4) + "-4" + hex(hash & 0xFFF, 3) +
         "-8" + hex((hash >> 12) & 0xFFF, 3) + "-" + hex(hash & 0xFFFFFFFFFFFFULL, 12);
}

Readiness await_control_server(bool crush, const ControlAddress& address,
                               std::chrono::nanoseconds wait, support::FunctionRef<bool()> alive) {
  const auto deadline = Clock::now() + wait;
  std::string last_error = "it never accepted a connection";
  for (;;) {
    if (!alive()) {
      return {Readiness::Kind::exited,
              "the control server exited before it answered: " + last_error};
    }
    // A probe never outlasts the wait: the wait may be all that is left of
    // the run's deadline.
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    const ControlTarget probe_target{
        address,
        std::clamp<std::chrono::nanoseconds>(left, std::chrono::milliseconds(1), k_probe_timeout)};
    const auto response = http_request(probe_target, domain::servers::health_request(crush));
    if (response) {
      if (alive()) {
        return {Readiness::Kind::ready, {}};
      }
      return {Readiness::Kind::exited,
              "the control server exited before it answered: something else answered at its "
              "address"};
    }
    last_error = response.error().message;
    if (Clock::now() >= deadline) {
      return {Readiness::Kind::not_answering,
              "the control server did not answer within " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) +
                  "s: " + last_error};
    }
    std::this_thread::sleep_for(k_probe_pause);
  }
}

std::expected<HttpResponse, HttpIoError> http_step_error(const ControlTarget& target,
                                                         const HttpRequestSpec& request,
                                                         std::string_view step) {
  auto response = http_request(target, request);
  if (!response || (response->status >= 200 && response->status <= 299)) {
    return response;
  }
  return std::unexpected(HttpIoError{
      HttpIoError::Kind::other, 0,
      "could not " + std::string(step) + " (" + std::string(method_text(request.method)) + " " +
          request.path + " answered " + domain::servers::fmt_http_status(response->status) +
          "): " + trimmed(response->body)});
}

std::expected<HttpTurn, HttpIoError> open_control_session(
    bool crush, const ControlAddress& address, const std::string& directory, bool restrictive,
    const std::string& client_id, const std::optional<ProviderModel>& model,
    const std::optional<std::string>& continued, std::chrono::nanoseconds limit) {
  using namespace domain::servers;
  // The opening requests may be bounded by the attempt's deadline; the
  // session keeps the usual wait for what comes after.
  const ControlTarget opening{address, limit};
  const ControlTarget target{address, k_session_timeout};
  const auto no_id = [](std::string_view what, const std::string& body) {
    return invalid_data("the control server " + std::string(what) + ": " + trimmed(body));
  };
  if (!crush) {
    OpenCodeIds ids{{}, directory, model};
    if (continued) {
      auto checked = check_id(*continued);
      if (!checked) {
        return std::unexpected(
            HttpIoError{HttpIoError::Kind::invalid_input, 0,
                        "the stored session cannot be continued: " + checked.error()});
      }
      ids.session_id = std::move(*checked);
      auto found = http_step_error(opening, session_lookup_request(ids), "find the stored session");
      if (!found) return std::unexpected(std::move(found).error());
      return HttpTurn{target, std::move(ids)};
    }
    auto opened =
        http_step_error(opening, create_session_request(OpenCodeOpening{directory, model}),
                        "open the control session");
    if (!opened) return std::unexpected(std::move(opened).error());
    auto id = read_created_id(opened->body);
    if (!id) return std::unexpected(no_id("answered no usable id", opened->body));
    ids.session_id = std::move(*id);
    return HttpTurn{target, std::move(ids)};
  }
  auto checked = check_client_id(client_id);
  if (!checked) {
    return std::unexpected(HttpIoError{HttpIoError::Kind::invalid_input, 0, checked.error()});
  }
  auto opened = http_step_error(
      opening, create_session_request(CrushOpening{directory, client_id, restrictive}),
      "open the control session");
  if (!opened) return std::unexpected(std::move(opened).error());
  auto workspace = read_created_id(opened->body);
  if (!workspace) return std::unexpected(no_id("answered no usable id", opened->body));
  auto created = http_step_error(opening, create_workspace_session_request(*workspace, client_id),
                                 "create the control session");
  if (!created) return std::unexpected(std::move(created).error());
  auto session = read_created_id(created->body);
  if (!session) return std::unexpected(no_id("created no usable session", created->body));
  HttpTurn turn{target, CrushIds{std::move(*workspace), std::move(*session), client_id}};
  if (auto skip = skip_permissions_request(turn.ids, restrictive)) {
    auto skipped = http_step_error(opening, *skip, "set the permission posture");
    if (!skipped) return std::unexpected(std::move(skipped).error());
  }
  return turn;
}

HttpTurnResult run_http_turn(const HttpTurn& turn, const HttpTurnRequest& request) {
  TurnRun run(turn, request);
  return run.run();
}

HttpTurnResult not_started_result(std::string message) {
  HttpTurnResult result;
  result.outcome = {HttpTurnOutcome::Kind::not_started, std::move(message)};
  result.started_at = now_text();
  result.finished_at = result.started_at;
  return result;
}

}  // namespace tallyforge::io::servers
