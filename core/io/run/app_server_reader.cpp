#include "core/io/run/app_server_reader.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/domain/servers/dialogue.hpp"

namespace tallyforge::io {
namespace {

using nlohmann::json;

support::UnixMillis millis_between(AppServerTurnReader::Clock::time_point start,
                                   AppServerTurnReader::Clock::time_point at) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - start).count();
  return ms < 0 ? 0 : static_cast<support::UnixMillis>(ms);
}

}  // namespace

AppServerEnding lost_server_error(control::LiveTurn& live, std::string_view detail) {
  std::string text;
  if (live.dialogue_turn_running()) {
    text = "the shared codex app-server went away while the turn was running (";
    text.append(detail).append(")");
    return {AppServerTurnEnd::lost, std::move(text)};
  }
  text = "the shared codex app-server connection ended before the turn opened (";
  text.append(detail).append(")");
  return {AppServerTurnEnd::not_opened, std::move(text)};
}

void AppServerTurnReader::keep(std::string line, Clock::time_point at) {
  // A replayed early message arrived before the line that revealed its
  // thread but follows it in the transcript; stamps never go back in time.
  support::UnixMillis offset = millis_between(m_start, at);
  if (!m_stamps.empty()) offset = std::max(offset, m_stamps.back().offset_ms);
  m_stamps.push_back({m_lines.size(), offset});
  m_lines.push_back(std::move(line));
}

// A message of this turn's thread: kept, observed, then fed to the
// dialogue. An end when one was reached.
std::optional<AppServerEnding> AppServerTurnReader::take(std::string line, Clock::time_point at) {
  keep(line, at);
  if (m_observer.observe(line)) return AppServerEnding{AppServerTurnEnd::observer_stop, {}};
  if (!m_live.feed_harness_line(line)) return std::nullopt;
  // The dialogue ends either because it finished, or because a line it had
  // to send could not be written while the turn ran.
  if (m_live.dialogue_turn_running()) {
    return AppServerEnding{
        AppServerTurnEnd::lost,
        "the shared codex app-server refused a write while the turn was running"};
  }
  return AppServerEnding{AppServerTurnEnd::completed, {}};
}

std::optional<AppServerEnding> AppServerTurnReader::on_message(std::string text,
                                                               Clock::time_point arrived,
                                                               control::InterruptAnswers& answers) {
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
  const std::optional<std::string> known = m_live.dialogue_session_id();
  if (!domain::belongs_to_thread(message, known)) {
    if (!known && m_early.size() < k_app_server_early_limit) {
      m_early.push_back({std::move(text), arrived, domain::thread_id_of(message)});
    }
    return std::nullopt;
  }
  if (auto ended = take(std::move(text), arrived)) return ended;
  if (known) return std::nullopt;
  const std::optional<std::string> learned = m_live.dialogue_session_id();
  return learned ? replay_early(*learned) : std::nullopt;
}

std::optional<AppServerEnding> AppServerTurnReader::replay_early(const std::string& thread) {
  std::deque<Early> waiting = std::exchange(m_early, {});
  for (Early& entry : waiting) {
    if (entry.thread != thread) continue;
    if (auto ended = take(std::move(entry.line), entry.at)) return ended;
  }
  return std::nullopt;
}

}  // namespace tallyforge::io
