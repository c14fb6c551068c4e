// A controlled OpenCode or Crush turn over a control server's HTTP API:
// wait until the server answers, open a control session, then run the turn
// (subscribe to the events, submit the prompt on a thread of its own,
// answer permission requests, gather the answer text, feed redirections in
// as further prompts, stop at the deadline or on cancellation) and sum it
// up in an HttpTurnResult. An OpenCode turn's answer is the text of the
// messages that answer its latest prompt only. Also the client id that names this process to a
// Crush server.
//
// Failures of the session set-up are HttpIoError values; a turn always
// returns a result whose outcome carries its failure text. Warnings (a
// permission answer that failed, a request for another session) go to the
// `warn` sink, by default standard error.
//
// run_http_turn blocks its caller; it may be called from several threads at
// once for different turns. Turn control may send interrupts for the same
// session concurrently with http_request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain/servers/control_routes.hpp"
#include "core/io/servers/http_client.hpp"
#include "core/support/function_ref.hpp"

namespace tallyforge::io::servers {

using domain::servers::HttpSessionIds;
using domain::servers::ProviderModel;

// Every request of an open session waits this long per receive and send.
inline constexpr std::chrono::seconds k_session_timeout{60};
inline constexpr std::chrono::seconds k_probe_timeout{5};
inline constexpr std::chrono::seconds k_event_stream_timeout{2};

// One open control session.
struct HttpTurn {
  ControlTarget server;
  HttpSessionIds ids;
};

struct Readiness {
  enum class Kind : std::uint8_t { ready, exited, not_answering };
  Kind kind = Kind::ready;
  std::string message;
};

struct HttpTurnOutcome {
  enum class Kind : std::uint8_t { completed, timed_out, not_started, failed, cancelled };
  Kind kind = Kind::completed;
  std::optional<std::string> message;  // always present for not_started and failed
};

struct HttpTurnResult {
  HttpTurnOutcome outcome;
  std::uint64_t duration_ms = 0;
  std::string events_text;  // every payload in arrival order, joined by "\n"
  std::string started_at;
  std::string finished_at;
  std::optional<std::string> answer;  // trimmed; absent when empty
  // OpenCode: the session went idle on the latest prompt without opening an
  // answer to it, so the prompt never reached the model. A server that does
  // that has been seen to do it to every later prompt: it is not to be used
  // again.
  bool never_ran = false;
  // OpenCode: the deadline or a cancellation stopped the turn before the
  // latest prompt's answer opened, which leaves the server as broken as
  // never_ran says.
  bool stopped_in_setup = false;
  // A redirection the interrupt took never became a turn: the turn could
  // not send it, the server went idle on it, or the event stream ended
  // before the server took it up. One still waiting to be sent when the
  // turn ends is turn control's to find.
  bool redirection_lost = false;
};

// FNV-1a (64 bits) over `name` and this process's id, shaped as a UUID.
std::string make_session_uuid(std::string_view name);

// Probes until the server answers, its process is gone or `wait` is over;
// no probe waits past the end of `wait`.
Readiness await_control_server(bool crush, const ControlAddress& address,
                               std::chrono::nanoseconds wait, support::FunctionRef<bool()> alive);

// One exchange whose status must be 2xx; else "could not {step} ({method}
// {path} answered {status}): {body}".
std::expected<HttpResponse, HttpIoError> http_step_error(const ControlTarget& target,
                                                         const HttpRequestSpec& request,
                                                         std::string_view step);

// Opens a new session, or for OpenCode with `continued` set, looks up that
// stored session and goes on in it (Crush takes no `continued`). Each of
// its requests waits at most `limit` per receive and send; the session's
// later requests wait k_session_timeout.
std::expected<HttpTurn, HttpIoError> open_control_session(
    bool crush, const ControlAddress& address, const std::string& directory, bool restrictive,
    const std::string& client_id, const std::optional<ProviderModel>& model,
    const std::optional<std::string>& continued = std::nullopt,
    std::chrono::nanoseconds limit = k_session_timeout);

using WarningSink = std::function<void(std::string_view)>;

// What turn control has done to the turn besides making a redirection due:
// an interrupt with a redirection is out and its answer not yet in, or an
// interrupt without one was served (the server stopped the turn).
enum class InterruptState : std::uint8_t { none, redirection_pending, stopped };

struct HttpTurnRequest {
  std::string prompt;
  bool deny = false;                   // how permission requests are answered
  std::chrono::nanoseconds timeout{};  // zero: no deadline
  // A redirection text turn control has made due, or nothing.
  std::function<std::optional<std::string>()> take_redirection;
  // The run's cancel flag; the process-wide signal flag is read as well.
  const std::atomic<bool>* cancel = nullptr;
  WarningSink warn;  // empty: write_warning on standard error
  // Empty: never interrupted. A served interrupt ends an OpenCode turn once
  // its stream goes quiet, and a turn that seems over while a redirection
  // is on its way waits for it rather than dropping it.
  std::function<InterruptState()> interrupt_state;
  // OpenCode: called on the turn thread once the latest prompt's answer
  // opened (the turn is past its set-up, so an interrupt may stop it);
  // answers true when an interrupt held back until then could not be sent
  // and its redirection is lost. Empty: nothing to do.
  std::function<bool()> model_reached;
  // The turn's deadline when it began before the turn did (an attempt that
  // first waited for its server); none: `timeout` after the turn's start.
  // `timeout` still names the limit in the deadline's message.
  std::optional<std::chrono::steady_clock::time_point> deadline{};
};

HttpTurnResult run_http_turn(const HttpTurn& turn, const HttpTurnRequest& request);

HttpTurnResult not_started_result(std::string message);

}  // namespace tallyforge::io::servers
