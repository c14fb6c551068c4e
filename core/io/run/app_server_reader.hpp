// The read side of a controlled turn on the shared Codex app-server: what
// happens to each message that arrives on the turn's connection, and the
// transcript the turn's outcome is built from.
//
// The shared server sends a connection the messages of every thread it
// subscribed to, and it may send this turn's own thread messages before the
// answer that tells the dialogue which thread is its own. So each message is
// one of: the answer to an interrupt that turn control waits for (kept in the
// transcript, handed to the waiter, nothing else); a message of this turn's
// thread (kept, shown to the line observer, fed to the dialogue); a message
// naming a thread while the own thread id is still unknown (held back, at
// most k_app_server_early_limit of them, and replayed in arrival order right
// after the line that reveals the id, when the ones of other threads are
// dropped); or another thread's message once the id is known (dropped).
//
// Leaves out the connection itself, the deadline and the cancel flags: the
// turn's loop (app_server_turn.hpp) reads the messages and hands them here.
//
// Never fails: text that is not JSON is dropped, and an end of the turn is a
// returned value. Not thread-safe; the live turn it feeds does its own
// locking.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/domain/interpret/stream_timing.hpp"
#include "core/io/control/live_turn.hpp"
#include "core/io/run/observed_turn.hpp"

namespace tallyforge::io {

// How many messages of unknown threads wait for the own thread id.
inline constexpr std::size_t k_app_server_early_limit = 4096;

// How the turn's read loop ended.
enum class AppServerTurnEnd : std::uint8_t {
  completed,
  observer_stop,
  deadline,
  cancelled,
  lost,
  not_opened
};

struct AppServerEnding {
  AppServerTurnEnd end = AppServerTurnEnd::completed;
  std::optional<std::string> error;
};

// The connection failed with `detail`: `lost` while a turn of the dialogue
// runs, else `not_opened`, each with its text.
AppServerEnding lost_server_error(control::LiveTurn& live, std::string_view detail);

class AppServerTurnReader {
 public:
  using Clock = std::chrono::steady_clock;

  // Stamps count from `start`.
  AppServerTurnReader(control::LiveTurn& live, LineObserver& observer, Clock::time_point start)
      : m_live(live), m_observer(observer), m_start(start) {}

  // One message read from the server at `arrived`; the end it reached, if
  // any. `answers` is the map of interrupts that wait for their answer.
  std::optional<AppServerEnding> on_message(std::string text, Clock::time_point arrived,
                                            control::InterruptAnswers& answers);

  // The kept lines in the order they reached the transcript, and their
  // stamps: one per line, offsets non-decreasing (a replayed message takes
  // the stamp of the line that revealed its thread when it came earlier).
  const std::vector<std::string>& lines() const { return m_lines; }
  const std::vector<domain::LineStamp>& stamps() const { return m_stamps; }
  std::vector<std::string> take_lines() { return std::move(m_lines); }
  std::vector<domain::LineStamp> take_stamps() { return std::move(m_stamps); }
  // How many messages wait for the own thread id.
  std::size_t early_held() const { return m_early.size(); }

 private:
  struct Early {
    std::string line;
    Clock::time_point at;
    std::optional<std::string> thread;
  };

  void keep(std::string line, Clock::time_point at);
  std::optional<AppServerEnding> take(std::string line, Clock::time_point at);
  std::optional<AppServerEnding> replay_early(const std::string& thread);

  control::LiveTurn& m_live;
  LineObserver& m_observer;
  Clock::time_point m_start;
  std::vector<std::string> m_lines;
  std::vector<domain::LineStamp> m_stamps;
  std::deque<Early> m_early;
};

}  // namespace tallyforge::io
