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
#include <memory>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/domain/servers/dialogue.hpp"
#include "core/io/process/signals.hpp"
#include "core/io/run/app_server_reader.hpp"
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
// Longest single wait for a message. The cancel flag, the signal flag and the deadline are looked
// at between reads, so this bounds how late each is noticed on a quiet connection.
constexpr std::chrono::milliseconds k_read_slice{50};
// Passed to two steps of the close-down, the wait for an unknown turn id and then the interrupt
// call, so one close-down can spend it twice, about 3 s.
constexpr std::chrono::milliseconds k_turn_interrupt_limit{1500};

// The live turn's writer while the turn runs: each written and flushed
// line goes out as one WebSocket text message.
class AppServerTurnSink final : public control::TurnSink {
 public:
  explicit AppServerTurnSink(std::shared_ptr<servers::WebSocketWriter> writer)
      : m_sink(std::move(writer)) {}
  // Reports success in every case: a failed send shows up only in flush(), so a caller must flush
  // before it takes a line as sent.
  std::expected<void, control::TurnWriteError> write(std::string_view bytes) override {
    m_sink.write(bytes);
    return {};
  }
  std::expected<void, control::TurnWriteError> flush() override {
    if (auto sent = m_sink.flush(); !sent) {
      // Every send failure maps to Kind::other; only the message text tells one from another.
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
  // Whole milliseconds, rounded down, and never below 0: 1.9 ms gives 1, and an `at` earlier than
  // `start` gives 0.
  return ms < 0 ? 0 : static_cast<support::UnixMillis>(ms);
}

// For a turn that ends before its WebSocket is open. The duration is fixed at 0 although
// connecting may have taken a while, so finished_at can lie later than started_at plus the
// duration.
domain::ProcessOutcome failed_turn_outcome(std::string error, support::UnixMillis started) {
  domain::ProcessOutcome outcome;
  outcome.status = domain::Status::spawn_error;
  outcome.duration_ms = 0;
  outcome.started_at = support::format_utc_millis(started);
  outcome.finished_at = support::format_utc_millis(wall_clock_ms());
  outcome.error = std::move(error);
  return outcome;
}

// What the lease file says this dispatch runs: an id that is empty or holds
// a control character is left out rather than written.
std::optional<srv::LeasedThread> leased_thread(control::LiveTurn& live) {
  const std::optional<std::string> thread = live.dialogue_session_id();
  if (!thread) return std::nullopt;
  auto id = srv::ThreadId::make(*thread);
  if (!id) return std::nullopt;
  srv::LeasedThread leased{std::move(*id), std::nullopt};
  // The turn is optional on its own: with no running turn, or with a turn id that make() refuses,
  // the thread is still noted and only the turn stays empty.
  if (auto running = live.running_turn_ids()) {
    if (auto turn = srv::TurnId::make(running->second)) leased.turn = std::move(*turn);
  }
  return leased;
}

bool set_read_limit(int fd, std::chrono::microseconds limit, std::string& error) {
  // A zero SO_RCVTIMEO means wait without limit, so the value is raised to at least 1 microsecond.
  // The split below turns 50 ms into 0 s and 50000 us, and 1500 ms into 1 s and 500000 us.
  const auto micros = std::max<std::chrono::microseconds::rep>(limit.count(), 1);
  timeval value{};
  value.tv_sec = static_cast<time_t>(micros / 1'000'000);
  value.tv_usec = static_cast<suseconds_t>(micros % 1'000'000);
  // EINVAL counts as success, so the caller goes on to its read and that read's result decides how
  // the turn continues. Other errors end the caller's loop.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) == 0 || errno == EINVAL) {
    return true;
  }
  error = std::strerror(errno);
  return false;
}

// The outcome record of a turn that reached the server, shaped like a
// harness process's.
domain::ProcessOutcome outcome_of(const ProcessJob& job, AppServerEnding ending,
                                  const AttemptStart& started, AppServerTurnReader& reader) {
  domain::ProcessOutcome outcome;
  switch (ending.end) {
    case AppServerTurnEnd::completed:
    case AppServerTurnEnd::observer_stop:
      outcome.status = domain::Status::ok;
      break;
    case AppServerTurnEnd::deadline:
      outcome.status = domain::Status::timeout;
      // Needs a non-empty argv, as the cancelled case does. The text counts whole seconds, rounded
      // down, so a limit of 1500 ms would read as 1.
      outcome.error = domain::timeout_text(
          job.argv.front(),
          static_cast<std::uint64_t>(
              std::chrono::duration_cast<std::chrono::seconds>(job.timeout).count()));
      break;
    case AppServerTurnEnd::cancelled:
      outcome.status = domain::Status::cancelled;
      outcome.error = domain::cancelled_text(job.argv.front());
      break;
    case AppServerTurnEnd::lost:
    case AppServerTurnEnd::not_opened:
      outcome.status = domain::Status::nonzero;
      outcome.error = std::move(ending.error);
      break;
  }
  // Measured on the steady clock, while started_at and finished_at come from the wall clock; when
  // the wall clock is adjusted during a turn, the two need not agree.
  outcome.duration_ms = millis_since(started.instant, Clock::now());
  // One newline per kept line, in transcript order, so that the line indexes in the stamps match
  // the lines of this text.
  for (const std::string& line : reader.lines()) outcome.stdout_text.append(line).append("\n");
  // Moves the stamps out of the reader, so an outcome can be built from it only once.
  outcome.line_times = {started.wall_ms, reader.take_stamps()};
  outcome.started_at = support::format_utc_millis(started.wall_ms);
  outcome.finished_at = support::format_utc_millis(wall_clock_ms());
  return outcome;
}

// A cancel or a deadline can land after the server opened the turn but
// before its id reached us; without the id the turn cannot be interrupted
// and would run on in the shared server after we leave. So read on, for at
// most the interrupt's own limit, until the id arrives or the turn ends.
void await_turn_id(control::LiveTurn& live, servers::AppServerConnection& connection,
                   AppServerTurnReader& reader, control::InterruptAnswers& answers) {
  const Clock::time_point until = Clock::now() + k_turn_interrupt_limit;
  while (live.dialogue_turn_running() && !live.running_turn_ids()) {
    const Clock::time_point now = Clock::now();
    if (now >= until) return;
    // The last wait shrinks to what is left: with 20 ms to go the read waits 20 ms, not the full
    // slice.
    const auto limit = std::min(std::chrono::duration_cast<std::chrono::microseconds>(until - now),
                                std::chrono::microseconds(k_read_slice));
    if (std::string error; !set_read_limit(connection.reader.socket(), limit, error)) return;
    auto read = servers::ws_read_message(connection.reader);
    if (!read || read->kind == servers::ReadOutcome::Kind::closed) return;
    if (read->kind == servers::ReadOutcome::Kind::no_message) continue;
    // Messages read here still join the transcript. An end reached now only stops the wait; the
    // caller keeps the cancelled or deadline end it already had.
    if (reader.on_message(std::move(read->text), Clock::now(), answers)) return;
  }
}

}  // namespace

domain::ProcessOutcome run_app_server_turn(const ProcessJob& job, control::LiveTurn& live,
                                           std::string_view prompt,
                                           const domain::servers::SharedLaunch& request,
                                           const std::atomic<bool>& cancel,
                                           LineObserver& observer) {
  // Taken before connecting, so connecting uses up the job's timeout: with a limit of 30 s and 10
  // s spent connecting, the turn has 20 s left.
  const AttemptStart started = AttemptStart::now();
  const std::optional<std::filesystem::path> pool = servers_dir();
  if (!pool) {
    return failed_turn_outcome("no state directory to keep the shared codex app-server pool in",
                               started.wall_ms);
  }
  const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(job.timeout);
  // A timeout of 0 means no deadline for the turn, yet connecting stays capped: 0 gives 60 s, 10 s
  // gives 10 s, and 5 minutes gives 60 s.
  const std::chrono::milliseconds connect_limit =
      timeout.count() == 0 ? std::chrono::milliseconds(k_connect_cap)
                           : std::min<std::chrono::milliseconds>(timeout, k_connect_cap);
  auto shared = ensure_shared_server(*pool, request, connect_limit);
  if (!shared) return failed_turn_outcome(std::move(shared.error()), started.wall_ms);
  PoolLease lease = std::move(shared->lease);
  // The first note carries the marker alone, since no thread is known yet; the read loop writes it
  // again when the thread or turn changes.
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
  // Must precede the opening frames, which go out through this writer. The answers map is shared
  // with the live turn: the reader hands it the interrupt answers that arrive on this connection.
  live.attach_app_server_writer(std::make_unique<AppServerTurnSink>(connection.writer), answers,
                                {lease.server().pid, shared->key}, lease.server().argv.items());

  AppServerTurnReader reader(live, observer, started.instant);
  std::optional<AppServerEnding> ending;
  for (const std::string& line : live.opening_frames(prompt)) {
    // The first failed write skips the remaining frames and the whole read loop, but the
    // close-down below still runs.
    if (auto written = live.write_to_active_turn(line); !written) {
      ending =
          AppServerEnding{AppServerTurnEnd::not_opened,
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
  // Catches a cancel set while connecting, before any read. A failed opening keeps its own end and
  // error text.
  if (!ending && cancel.load()) ending = AppServerEnding{AppServerTurnEnd::cancelled, std::nullopt};
  while (!ending) {
    if (signal_cancelled()) {
      ending = AppServerEnding{AppServerTurnEnd::cancelled, std::nullopt};
      break;
    }
    std::chrono::microseconds limit = k_read_slice;
    if (deadline) {
      const auto now = Clock::now();
      if (now >= *deadline) {
        ending = AppServerEnding{AppServerTurnEnd::deadline, std::nullopt};
        break;
      }
      // Keeps the wait between 1 ms and one slice: 20 ms left waits 20 ms, 200 us left waits 1 ms,
      // so the deadline may be overshot slightly.
      limit = std::clamp(std::chrono::duration_cast<std::chrono::microseconds>(*deadline - now),
                         std::chrono::microseconds(1000), limit);
    }
    if (std::string error; !set_read_limit(connection.reader.socket(), limit, error)) {
      ending = lost_server_error(live, error);
      break;
    }
    auto read = servers::ws_read_message(connection.reader);
    if (!read) {
      // The end depends on whether a dialogue turn is running at this moment: if so it is lost,
      // else not_opened, and only lost skips releasing the thread later.
      ending = lost_server_error(live, read.error().message);
      break;
    }
    if (read->kind == servers::ReadOutcome::Kind::closed) {
      ending = lost_server_error(live, servers::k_connection_closed_text);
      break;
    }
    if (read->kind == servers::ReadOutcome::Kind::no_message) {
      // Checked before the dialogue's state, so a cancel wins over a dialogue that finished in the
      // same slice.
      if (cancel.load()) ending = AppServerEnding{AppServerTurnEnd::cancelled, std::nullopt};
      // A refused interrupt can finish a dialogue whose turn had ended.
      if (!ending && live.dialogue_finished()) ending = AppServerEnding{};
      continue;
    }
    ending = reader.on_message(std::move(read->text), Clock::now(), *answers);
    // Compared after each message, also the one that ends the turn, but written only on a change,
    // so a stream of output lines does not rewrite the note.
    srv::LeaseNote current{request.dispatch_marker, leased_thread(live)};
    if (current != note) {
      note = std::move(current);
      note_lease(lease, note);
    }
    // An end reached by the message itself wins over a cancel that came in meanwhile: a completed
    // turn stays ok.
    if (!ending && cancel.load())
      ending = AppServerEnding{AppServerTurnEnd::cancelled, std::nullopt};
  }

  // Closing down runs for every end; its failures only warn.
  if (ending->end == AppServerTurnEnd::observer_stop || ending->end == AppServerTurnEnd::deadline ||
      ending->end == AppServerTurnEnd::cancelled) {
    if (ending->end != AppServerTurnEnd::observer_stop) {
      await_turn_id(live, connection, reader, *answers);
    }
    // Asked afresh, because the wait above may have learned the id or seen the turn end. Without
    // ids no interrupt is sent.
    if (auto running = live.running_turn_ids()) {
      (void)servers::rpc_call(connection, "turn/interrupt",
                              json{{"threadId", running->first}, {"turnId", running->second}},
                              k_turn_interrupt_limit);
    }
  }
  const std::optional<std::string> thread = live.dialogue_session_id();
  live.detach_active_turn();
  // Runs for completed turns too, and finds the commands by the same marker that the lease note
  // carries.
  stop_dispatch_commands(srv::k_dispatch_marker_var, request.dispatch_marker.text(),
                         k_dispatch_stop_grace);
  // A lost connection can no longer carry the request; without a thread id there is nothing to
  // release.
  if (ending->end != AppServerTurnEnd::lost && thread) servers::release_thread(connection, *thread);
  servers::close_connection(connection);
  // Released last, so the lease is held while the interrupt, the stopping of commands and the
  // thread's release still need the server.
  lease.release();

  if (ending->end == AppServerTurnEnd::lost) live.close_interrupt_answers();
  return outcome_of(job, std::move(*ending), started, reader);
}

}  // namespace tallyforge::io
