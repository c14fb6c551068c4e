#include "app/mock_harness/oneshot.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "app/mock_harness/mock_io.hpp"
#include "app/mock_harness/session_ids.hpp"

namespace tallyforge::app::mock_harness {

namespace {

constexpr std::string_view k_default_stdout = R"({"result":"mock ok"})";
constexpr std::uint64_t k_max_reply_delay_ms = 600000;
constexpr std::uint64_t k_request_window_ms = 250;

// Lines from the standard-input reader thread to the collector. The reader
// is detached and may outlive every wait, so both ends share ownership.
class LineChannel {
 public:
  void send(std::string line) {
    {
      const std::lock_guard lock(m_mutex);
      m_lines.push_back(std::move(line));
    }
    m_ready.notify_one();
  }

  void close() {
    {
      const std::lock_guard lock(m_mutex);
      m_closed = true;
    }
    m_ready.notify_one();
  }

  // A line, or nothing when the channel closed (`closed` set) or the
  // deadline passed first.
  std::optional<std::string> receive(
      std::optional<std::chrono::steady_clock::time_point> deadline, bool& closed) {
    std::unique_lock lock(m_mutex);
    const auto ready = [this] { return !m_lines.empty() || m_closed; };
    if (deadline) {
      m_ready.wait_until(lock, *deadline, ready);
    } else {
      m_ready.wait(lock, ready);
    }
    if (!m_lines.empty()) {
      std::string line = std::move(m_lines.front());
      m_lines.pop_front();
      return line;
    }
    closed = m_closed;
    return std::nullopt;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_ready;
  std::deque<std::string> m_lines;
  bool m_closed = false;
};

void stdin_line_reader(const std::shared_ptr<LineChannel>& channel) {
  LineReader reader(STDIN_FILENO);
  while (auto line = reader.next_line()) {
    if (!is_valid_utf8(*line)) {
      break;
    }
    while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) {
      line->pop_back();
    }
    channel->send(std::move(*line));
  }
  channel->close();
}

std::optional<std::string> attempt_variable(const char* base,
                                            std::optional<std::uint32_t> attempt) {
  if (!attempt) {
    return std::nullopt;
  }
  const std::string name = std::string(base) + "_" + std::to_string(*attempt);
  return env_given(name.c_str());
}

// Writes one piece of streamed output; a failed write ends the process as
// a harness cut off by its reader would.
void write_streamed(std::string_view bytes) {
  if (!write_stdout(bytes)) {
    end_process(k_status_ok);
  }
}

[[noreturn]] void stream_chunks(std::string_view text, const std::string& chunk_text) {
  const auto chunk = parse_u64(chunk_text);
  if (!chunk || *chunk == 0) {
    check_failed("MOCK_STREAM_CHUNK_BYTES must be positive");
  }
  std::uint64_t pause = 0;
  if (const auto delay_text = env_given("MOCK_STREAM_DELAY_MS")) {
    const auto delay = parse_u64(*delay_text);
    if (!delay) {
      check_number_failed("MOCK_STREAM_DELAY_MS must be an unsigned integer", delay.error());
    }
    pause = *delay;
  }
  for (std::size_t pos = 0; pos < text.size(); pos += *chunk) {
    if (pos > 0) {
      sleep_ms(pause);
    }
    write_streamed(text.substr(pos, *chunk));
  }
  mock_log("COMPLETE\n");
  end_process(k_status_ok);
}

[[noreturn]] void stream_lines(std::string_view text, const std::string& delay_text) {
  const std::uint64_t pause = parse_u64(delay_text).value_or(0);
  bool first = true;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (newline != std::string_view::npos && line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (!first) {
      sleep_ms(pause);
    }
    first = false;
    write_streamed(std::string(line) + "\n");
  }
  mock_log("COMPLETE\n");
  end_process(k_status_ok);
}

}  // namespace

void mock_log(std::string_view entry) {
  if (const auto path = env_given("MOCK_LOG_FILE")) {
    (void)append_file(*path, entry);
  }
}

std::string mock_stdout_for_attempt(std::optional<std::uint32_t> attempt,
                                    std::string_view fallback) {
  if (auto value = attempt_variable("MOCK_STDOUT", attempt)) {
    return *value;
  }
  if (auto value = env_given("MOCK_STDOUT")) {
    return *value;
  }
  return std::string(fallback);
}

std::int32_t mock_exit_code(std::optional<std::uint32_t> attempt) {
  auto value = attempt_variable("MOCK_EXIT", attempt);
  if (!value) {
    value = env_given("MOCK_EXIT");
  }
  if (!value) {
    return 0;
  }
  const auto code = parse_i32(*value);
  if (!code) {
    check_number_failed("MOCK_EXIT[_<attempt>] must be an integer", code.error());
  }
  return *code;
}

void mock_default_reply(const Args& args) {
  mock_log("S\n");
  if (const auto sleep_text = env_given("MOCK_SLEEP_MS")) {
    if (const auto pause = parse_u64(*sleep_text)) {
      sleep_ms(*pause);
    }
  }
  mock_log("E\n");
  if (const auto err = env_given("MOCK_STDERR")) {
    (void)write_stderr(*err);
  }
  const auto attempt = mock_next_attempt();
  std::string text = mock_stdout_for_attempt(attempt, k_default_stdout);
  if (env_given("MOCK_PRESERVE_STDOUT") != "1") {
    text = mock_scrub_session_ids(args, text);
  }
  if (const auto chunk_text = env_given("MOCK_STREAM_CHUNK_BYTES")) {
    stream_chunks(text, *chunk_text);
  }
  if (const auto delay_text = env_given("MOCK_STREAM_DELAY_MS")) {
    stream_lines(text, *delay_text);
  }
  (void)write_stdout(text);
  end_process(mock_exit_code(attempt));
}

CollectedLines collect_stdin_lines(std::uint64_t count, std::uint64_t delay_ms,
                                   bool want_request) {
  auto channel = std::make_shared<LineChannel>();
  std::thread([channel] { stdin_line_reader(channel); }).detach();

  CollectedLines collected;
  while (collected.lines.size() < count && !collected.stdin_closed) {
    if (auto line = channel->receive(std::nullopt, collected.stdin_closed)) {
      collected.lines.push_back(std::move(*line));
    }
  }
  const std::uint64_t window =
      delay_ms > 0 ? delay_ms : (want_request ? k_request_window_ms : 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(window);
  while (!collected.stdin_closed && window > 0) {
    auto line = channel->receive(deadline, collected.stdin_closed);
    if (!line) {
      break;
    }
    collected.lines.push_back(std::move(*line));
  }
  return collected;
}

void mock_reply_after_lines(const std::string& count_text) {
  const auto count = parse_u64(count_text);
  if (!count) {
    setting_error("mock harness: MOCK_REPLY_AFTER_LINES must be a whole number of stdin lines, "
                  "got `" + count_text + "`");
  }
  const std::string delay_text = env_given("MOCK_REPLY_DELAY_MS").value_or("0");
  const auto delay = parse_u64(delay_text);
  if (!delay || *delay > k_max_reply_delay_ms) {
    setting_error("mock harness: MOCK_REPLY_DELAY_MS must be a whole number of milliseconds "
                  "from 0 to " + std::to_string(k_max_reply_delay_ms) + " (" +
                  std::to_string(k_max_reply_delay_ms / 60000) + " minutes), got `" +
                  delay_text + "`");
  }
  const auto request_path = env_given("MOCK_REQUEST_FILE");
  const CollectedLines collected = collect_stdin_lines(*count, *delay, request_path.has_value());
  if (request_path) {
    (void)replace_file(*request_path, join_lines(collected.lines));
  }
  // With a reply window, input that ended inside it means the run engine
  // gave up on this process: a harness would not answer then.
  if (*delay > 0 && collected.stdin_closed) {
    end_process(k_status_ok);
  }
  if (const auto err = env_given("MOCK_STDERR")) {
    (void)write_stderr(*err);
  }
  const auto attempt = mock_next_attempt();
  (void)write_stdout(mock_stdout_for_attempt(attempt, "") + "\n");
  const auto exit_text = env_given("MOCK_EXIT");
  end_process(exit_text ? parse_i32(*exit_text).value_or(0) : 0);
}

}  // namespace tallyforge::app::mock_harness
