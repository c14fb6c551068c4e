// The turn is one call from lease to release: connect (a failure there is a
// spawn error, as if the harness could not start), open (the dialogue's
// initialize line), read until the dialogue finishes or something ends the
// turn, then close down in a fixed order that runs for every end. Reads wait
// at most 50 ms, so a lost server, a deadline or a cancel is noticed
// promptly whatever the server does.
#include "core/io/run/app_server_turn.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/domain/servers/dialogue.hpp"
#include "core/io/process/signals.hpp"
#include "core/io/servers/app_server_connection.hpp"
#include "core/io/servers/app_server_stop.hpp"
#include "core/io/servers/server_pool.hpp"
#include "core/io/servers/shared_app_server.hpp"
#include "core/support/time/utc_time.hpp"

namespace tallyforge::io {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace srv = domain::servers;

constexpr std::chrono::seconds k_connect_cap{60};
constexpr std::chrono::milliseconds k_read_slice{50};
constexpr std::chrono::milliseconds k_turn_interrupt_limit{1500};
constexpr std::size_t k_early_limit = 4096;

enum class TurnEnd : std::uint8_t {
  completed,
  observer_stop,
  deadline,
  cancelled,
  lost,
  not_opened
};

struct Ending {
  TurnEnd end = TurnEnd::completed;
  std::optional<std::string> error;
};

// The live turn's writer while the turn runs: each written and flushed
// line goes out as one WebSocket text message.
class AppServerTurnSink final : public control::TurnSink {
 public:
  explicit AppServerTurnSink(std::shared_ptr<servers::WebSocketWriter> writer)
      : m_sink(std::move(writer)) {}
  std::expected<void, control::TurnWriteError> write(std::string_view bytes) override {
    m_sink.write(bytes);
    return {};
  }
  std::expected<void, control::TurnWriteError> flush() override {
    if (auto sent = m_sink.flush(); !sent) {
      return std::unexpected(
          control::TurnWriteError{control::TurnWriteError::Kind::other, sent.error().message});
    }
    return {};
  }

 private:
  servers::WebSocketLineSink m_sink;
};

support::UnixMillis millis_since(Clock::time_point start, Clock::time_point at) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - start).count();
  return ms < 0 ? 0 : static_cast<support::UnixMillis>(ms);
}

Ending lost_server_error(control::LiveTurn& live, std::string_view detail) {
  std::string text;
  if (live.dialogue_turn_running()) {
    text = "the shared codex app-server went away while the turn was running (";
    text.append(detail).append(")");
    return {TurnEnd::lost, std::move(text)};
  }
  text = "the shared codex app-server connection ended before the turn opened (";
  text.append(detail).append(")");
  return {TurnEnd::not_opened, std::move(text)};
}

domain::ProcessOutcome failed_turn_outcome(std::string error, support::UnixMillis started) {
  domain::ProcessOutcome outcome;
  outcome.status = domain::Status::spawn_error;
  outcome.duration_ms = 0;
  outcome.started_at = support::format_utc_millis(started);
  outcome.finished_at = support::format_utc_millis(wall_clock_ms());
  outcome.error = std::move(error);
  return outcome;
}

// The read loop's state: the transcript and the messages that came before
// the thread id.
struct TurnReader {
  struct Early {
    std::string line;
    Clock::time_point at;
    std::optional<std::string> thread;
  };

  control::LiveTurn& live;
  LineObserver& observer;
  Clock::time_point start;
  std::vector<std::string> lines;
  std::vector<domain::LineStamp> stamps;
  std::deque<Early> early;

  void keep(std::string line, Clock::time_point at) {
    // A replayed early message arrived before the line that revealed the
    // thread: the stamps stay in non-decreasing order.
    support::UnixMillis offset = millis_since(start, at);
    if (!stamps.empty()) offset = std::max(offset, stamps.back().offset_ms);
    stamps.push_back({lines.size(), offset});
    lines.push_back(std::move(line));
  }

  // A message of this turn's thread: kept, observed, then fed to the
  // dialogue. An end when one was reached.
  std::optional<Ending> take(std::string line, Clock::time_point at) {
    keep(line, at);
    if (observer.observe(line)) return Ending{TurnEnd::observer_stop, std::nullopt};
    if (!live.feed_harness_line(line)) return std::nullopt;
    // The dialogue ends either because it finished, or because a line it
    // had to send could not be written while the turn ran.
    if (live.dialogue_turn_running()) {
      return Ending{TurnEnd::lost,
                    "the shared codex app-server refused a write while the turn was running"};
    }
    return Ending{TurnEnd::completed, std::nullopt};
  }

  // One message read from the server: an answer to a waiting interrupt,
  // another thread's message (dropped, or kept for later while this
  // thread's id is unknown), or this thread's.
  std::optional<Ending> on_message(std::string text, control::InterruptAnswers& answers) {
    const auto arrived = Clock::now();
    json message = json::parse(text, nullptr, false);
    if (message.is_discarded()) return std::nullopt;
    if (message.is_object() && !message.contains("method") && message.contains("id") &&
        message["id"].is_number_unsigned()) {
      const std::uint64_t id = message["id"].get<std::uint64_t>();
      if (control::deliver_interrupt_answer(answers, id, message)) {
        keep(std::move(text), arrived);
        return std::nullopt;
      }
    }
    const std::optional<std::string> known = live.dialogue_session_id();
    if (!domain::belongs_to_thread(message, known)) {
      if (!known && early.size() < k_early_limit) {
        early.push_back({std::move(text), arrived, domain::thread_id_of(message)});
      }
      return std::nullopt;
    }
    if (auto ended = take(std::move(text), arrived)) return ended;
    if (known) return std::nullopt;
    const std::optional<std::string> learned = live.dialogue_session_id();
    return learned ? replay_early(*learned) : std::nullopt;
  }

  std::optional<Ending> replay_early(const std::string& thread) {
    std::deque<Early> waiting = std::move(early);
    early.clear();
    for (Early& entry : waiting) {
      if (entry.thread != thread) continue;
      if (auto ended = take(std::move(entry.line), entry.at)) return ended;
    }
    return std::nullopt;
  }
};

// What the lease file says this dispatch runs: an id that is empty or holds
// a control character is left out rather than written.
std::optional<srv::LeasedThread> leased_thread(control::LiveTurn& live) {
  const std::optional<std::string> thread = live.dialogue_session_id();
  if (!thread) return std::nullopt;
  auto id = srv::ThreadId::make(*thread);
  if (!id) return std::nullopt;
  srv::LeasedThread leased{std::move(*id), std::nullopt};
  if (auto running = live.running_turn_ids()) {
    if (auto turn = srv::TurnId::make(running->second)) leased.turn = std::move(*turn);
  }
  return leased;
}

bool set_read_limit(int fd, std::chrono::microseconds limit, std::string& error) {
  const auto micros = std::max<std::chrono::microseconds::rep>(limit.count(), 1);
  timeval value{};
  value.tv_sec = static_cast<time_t>(micros / 1'000'000);
  value.tv_usec = static_cast<suseconds_t>(micros % 1'000'000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) == 0 || errno == EINVAL) {
    return true;
  }
  error = std::strerror(errno);
  return false;
}

// The outcome record of a turn that reached the server, shaped like a
// harness process's.
domain::ProcessOutcome outcome_of(const ProcessJob& job, Ending ending, const AttemptStart& started,
                                  TurnReader reader) {
  domain::ProcessOutcome outcome;
  switch (ending.end) {
    case TurnEnd::completed:
    case TurnEnd::observer_stop:
      outcome.status = domain::Status::ok;
      break;
    case TurnEnd::deadline:
      outcome.status = domain::Status::timeout;
      outcome.error = domain::timeout_text(
          job.argv.front(),
          static_cast<std::uint64_t>(
              std::chrono::duration_cast<std::chrono::seconds>(job.timeout).count()));
      break;
    case TurnEnd::cancelled:
      outcome.status = domain::Status::cancelled;
      outcome.error = domain::cancelled_text(job.argv.front());
      break;
    case TurnEnd::lost:
    case TurnEnd::not_opened:
      outcome.status = domain::Status::nonzero;
      outcome.error = std::move(ending.error);
      break;
  }
  outcome.duration_ms = millis_since(started.instant, Clock::now());
  for (const std::string& line : reader.lines) outcome.stdout_text.append(line).append("\n");
  outcome.line_times = {started.wall_ms, std::move(reader.stamps)};
  outcome.started_at = support::format_utc_millis(started.wall_ms);
  outcome.finished_at = support::format_utc_millis(wall_clock_ms());
  return outcome;
}

}  // namespace

domain::ProcessOutcome run_app_server_turn(const ProcessJob& job, control::LiveTurn& live,
                                           std::string_view prompt,
                                           const domain::servers::SharedLaunch& request,
                                           const std::atomic<bool>& cancel,
                                           LineObserver& observer) {
  const AttemptStart started = AttemptStart::now();
  const std::optional<std::filesystem::path> pool = servers_dir();
  if (!pool) {
    return failed_turn_outcome("no state directory to keep the shared codex app-server pool in",
                               started.wall_ms);
  }
  const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(job.timeout);
  const std::chrono::milliseconds connect_limit =
      timeout.count() == 0 ? std::chrono::milliseconds(k_connect_cap)
                           : std::min<std::chrono::milliseconds>(timeout, k_connect_cap);
  auto shared = ensure_shared_server(*pool, request, connect_limit);
  if (!shared) return failed_turn_outcome(std::move(shared.error()), started.wall_ms);
  PoolLease lease = std::move(shared->lease);
  srv::LeaseNote note{request.dispatch_marker, std::nullopt};
  note_lease(lease, note);

  auto socket = servers::ws_handshake(std::move(shared->socket));
  if (!socket) {
    lease.release();
    return failed_turn_outcome(
        "could not open a WebSocket to the shared codex app-server: " + socket.error().message,
        started.wall_ms);
  }
  servers::AppServerConnection connection(std::move(*socket));
  auto answers = std::make_shared<control::InterruptAnswers>();
  live.attach_app_server_writer(std::make_unique<AppServerTurnSink>(connection.writer), answers,
                                {lease.server().pid, shared->key}, lease.server().argv.items());

  TurnReader reader{live, observer, started.instant, {}, {}, {}};
  std::optional<Ending> ending;
  for (const std::string& line : live.opening_frames(prompt)) {
    if (auto written = live.write_to_active_turn(line); !written) {
      ending = Ending{TurnEnd::not_opened,
                      "could not open the controlled turn on the shared codex app-server: " +
                          written.error().message};
      break;
    }
  }
  const std::optional<Clock::time_point> deadline =
      job.timeout.count() == 0
          ? std::nullopt
          : std::optional(started.instant +
                          std::chrono::duration_cast<Clock::duration>(job.timeout));
  if (!ending && cancel.load()) ending = Ending{TurnEnd::cancelled, std::nullopt};
  while (!ending) {
    if (signal_cancelled()) {
      ending = Ending{TurnEnd::cancelled, std::nullopt};
      break;
    }
    std::chrono::microseconds limit = k_read_slice;
    if (deadline) {
      const auto now = Clock::now();
      if (now >= *deadline) {
        ending = Ending{TurnEnd::deadline, std::nullopt};
        break;
      }
      limit = std::clamp(std::chrono::duration_cast<std::chrono::microseconds>(*deadline - now),
                         std::chrono::microseconds(1000), limit);
    }
    if (std::string error; !set_read_limit(connection.reader.socket(), limit, error)) {
      ending = lost_server_error(live, error);
      break;
    }
    auto read = servers::ws_read_message(connection.reader);
    if (!read) {
      ending = lost_server_error(live, read.error().message);
      break;
    }
    if (read->kind == servers::ReadOutcome::Kind::closed) {
      ending = lost_server_error(live, servers::k_connection_closed_text);
      break;
    }
    if (read->kind == servers::ReadOutcome::Kind::no_message) {
      if (cancel.load()) ending = Ending{TurnEnd::cancelled, std::nullopt};
      continue;
    }
    ending = reader.on_message(std::move(read->text), *answers);
    srv::LeaseNote current{request.dispatch_marker, leased_thread(live)};
    if (current != note) {
      note = std::move(current);
      note_lease(lease, note);
    }
    if (!ending && cancel.load()) ending = Ending{TurnEnd::cancelled, std::nullopt};
  }

  // Closing down runs for every end; its failures only warn.
  if (ending->end == TurnEnd::observer_stop || ending->end == TurnEnd::deadline ||
      ending->end == TurnEnd::cancelled) {
    if (auto running = live.running_turn_ids()) {
      (void)servers::rpc_call(connection, "turn/interrupt",
                              json{{"threadId", running->first}, {"turnId", running->second}},
                              k_turn_interrupt_limit);
    }
  }
  const std::optional<std::string> thread = live.dialogue_session_id();
  live.detach_active_turn();
  stop_dispatch_commands(srv::k_dispatch_marker_var, request.dispatch_marker.text(),
                         k_dispatch_stop_grace);
  if (ending->end != TurnEnd::lost && thread) servers::release_thread(connection, *thread);
  servers::close_connection(connection);
  lease.release();

  if (ending->end == TurnEnd::lost) live.close_interrupt_answers();
  return outcome_of(job, std::move(*ending), started, std::move(reader));
}

}  // namespace tallyforge::io
