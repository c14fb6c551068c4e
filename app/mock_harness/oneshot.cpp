/*
 * Produces one scripted reply per process, either at once or after a number of standard-input
 * lines, and then ends the process. Both paths take an attempt number from the shared counter and
 * use it to pick the reply text; the default path also uses it to pick the exit status. The
 * default path logs S and E around its optional sleep, scrubs the text and may hand it to one of
 * two streaming writers, which end the process themselves. The waiting path gathers lines through
 * a poll-based reader, records them, and only then decides whether a reply is still due. Settings
 * come from environment variables read at the moment they are needed.
 */
#include "app/mock_harness/oneshot.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "app/mock_harness/mock_io.hpp"
#include "app/mock_harness/session_ids.hpp"

namespace tallyforge::app::mock_harness {

namespace {

// Used when no reply variable applies to the default reply; the reply after lines falls back to an
// empty text instead.
constexpr std::string_view k_default_stdout = R"({"result":"mock ok"})";
// Upper bound of MOCK_REPLY_DELAY_MS. It also keeps the deadline sum in collect_stdin_lines far
// from overflow.
constexpr std::uint64_t k_max_reply_delay_ms = 600000;
// Extra collecting time when a request file is wanted but no reply delay is given, so lines that
// arrive just after the counted ones are recorded too.
constexpr std::uint64_t k_request_window_ms = 250;

// Standard-input lines read on the calling thread, each wait bounded by an
// optional deadline (poll), so a reply window can end a wait without a
// reader thread left blocked in read.
class TimedLineReader {
 public:
  // A line without its line ending, or nothing when the input ended (`closed`
  // set; bytes that are not UTF-8 end it too) or the deadline passed first.
  std::optional<std::string> next(std::optional<std::chrono::steady_clock::time_point> deadline,
                                  bool& closed) {
    // Buffered lines are handed out before the deadline is looked at, so a line already read is
    // returned even when time is up. For the input "a\nb" and then its end, successive calls give
    // "a", "b", and then nothing with `closed` set.
    while (true) {
      if (auto line = take_line()) {
        if (!is_valid_utf8(*line)) {
          // Dropping the buffer matters as much as the flag: otherwise the next call would hand
          // out the lines that followed the invalid one.
          m_closed = true;
          m_buffer.clear();
          break;
        }
        return line;
      }
      // Checked after take_line, so an unterminated last line is delivered before the end is
      // reported.
      if (m_closed) break;
      // A passed deadline leaves `closed` untouched, which is how the caller tells it from the end
      // of input. A half-read line stays in the buffer.
      if (!wait_readable(deadline)) return std::nullopt;
      char chunk[4096];
      const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
      // A signal interrupted the read before any data came; going round again also checks the
      // deadline anew.
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        // A read error counts as the end of input. The loop goes round once more so that take_line
        // can release what is left in the buffer.
        m_closed = true;
        continue;
      }
      m_buffer.append(chunk, static_cast<std::size_t>(got));
    }
    closed = true;
    return std::nullopt;
  }

 private:
  // The next whole line, or at the end of input the unterminated rest.
  std::optional<std::string> take_line() {
    const auto newline = m_buffer.find('\n');
    // Text without a newline is held back while more may come. Once the input is closed it counts
    // as a line, unless it is empty, so input ending in "\n" yields no extra blank line.
    if (newline == std::string::npos && (!m_closed || m_buffer.empty())) return std::nullopt;
    // The newline is included in the length so that erase removes it along with the line.
    const std::size_t length = newline == std::string::npos ? m_buffer.size() : newline + 1;
    std::string line = m_buffer.substr(0, length);
    m_buffer.erase(0, length);
    // Every trailing "\r" and "\n" goes, so "x\r\n" becomes "x". A blank line comes back as an
    // empty string, which is still a value and counts as a line.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
      line.pop_back();
    }
    return line;
  }

  // False when the deadline passed before input (or its end) arrived.
  static bool wait_readable(std::optional<std::chrono::steady_clock::time_point> deadline) {
    while (true) {
      // A negative timeout makes poll wait without limit, which is the case with no deadline.
      int timeout_ms = -1;
      if (deadline) {
        // Rounding up keeps the last fraction of a millisecond: 0.4 ms left becomes a 1 ms wait,
        // where truncation would give 0 and end the window early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            *deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // One poll waits at most 60 s, which also keeps the value within int. A longer window is
        // covered by going round the loop: 600000 ms takes about ten polls.
        timeout_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 60000));
      }
      pollfd input{STDIN_FILENO, POLLIN, 0};
      const int ready = ::poll(&input, 1, timeout_ms);
      // Also true for a hang-up or an error on the descriptor; the read that follows then finds
      // the end or the failure.
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return true;  // the read reports it
    }
  }

  // Bytes read but not yet returned. One read may bring several lines or only part of one, so this
  // outlives a single call.
  std::string m_buffer;
  // Set once at the end of input, on a read failure or on invalid UTF-8, and never reset; after
  // that no further read is made.
  bool m_closed = false;
};

// Looks up the variable meant for one attempt: base MOCK_EXIT and attempt 3 give MOCK_EXIT_3.
// Without an attempt number it finds nothing, so callers fall through to the shared variable.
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
  // Ending here also skips the COMPLETE entry, so that entry means every piece was written.
  if (!write_stdout(bytes)) {
    end_process(k_status_ok);
  }
}

// Writes the text in fixed-size pieces and ends with status 0, so MOCK_EXIT plays no part. Pieces
// are cut by bytes and may split a UTF-8 character.
[[noreturn]] void stream_chunks(std::string_view text, const std::string& chunk_text) {
  const auto chunk = parse_u64(chunk_text);
  // A size of zero would never advance the loop below.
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
  // Ten bytes in pieces of 4 go out as 4, 4 and 2 with two pauses between them; substr shortens
  // the last piece. An empty text writes nothing and still logs COMPLETE.
  for (std::size_t pos = 0; pos < text.size(); pos += *chunk) {
    if (pos > 0) {
      sleep_ms(pause);
    }
    write_streamed(text.substr(pos, *chunk));
  }
  mock_log("COMPLETE\n");
  end_process(k_status_ok);
}

// Writes one line at a time with a pause between lines, then ends with status 0 whatever MOCK_EXIT
// says.
[[noreturn]] void stream_lines(std::string_view text, const std::string& delay_text) {
  // A delay that does not parse counts as no pause here, whereas stream_chunks stops on it.
  const std::uint64_t pause = parse_u64(delay_text).value_or(0);
  bool first = true;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    // Without a newline the whole rest is consumed, which is what ends the loop.
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    // Only a "\r" that belonged to a "\r\n" ending is dropped; one at the end of an unterminated
    // last line is content and stays.
    if (newline != std::string_view::npos && line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (!first) {
      sleep_ms(pause);
    }
    first = false;
    // Each line gets a "\n", even a last one that had none: "a\r\nb" is written as "a\n" and
    // "b\n".
    write_streamed(std::string(line) + "\n");
  }
  mock_log("COMPLETE\n");
  end_process(k_status_ok);
}

}  // namespace

// Adds no newline, so each entry brings its own.
void mock_log(std::string_view entry) {
  if (const auto path = env_given("MOCK_LOG_FILE")) {
    (void)append_file(*path, entry);
  }
}

std::string mock_stdout_for_attempt(std::optional<std::uint32_t> attempt,
                                    std::string_view fallback) {
  // An attempt's own reply wins over the shared one; within each, a file
  // (for answers longer than one environment variable may be) over a text.
  const auto from_file = [](const std::string& path) {
    // An unreadable file stops the mock instead of falling back to the next variable. The
    // dereference below relies on check_failed not returning.
    std::optional<std::string> text = read_file(path);
    if (!text)
      check_failed(
          "MOCK_STDOUT_FILE_<attempt> or MOCK_STDOUT_FILE names a file that cannot be read");
    return *text;
  };
  // The order of these four tests is the precedence. For attempt 2 it is MOCK_STDOUT_FILE_2,
  // MOCK_STDOUT_2, MOCK_STDOUT_FILE, MOCK_STDOUT, so an attempt's plain text beats the shared
  // file.
  if (auto path = attempt_variable("MOCK_STDOUT_FILE", attempt)) return from_file(*path);
  if (auto value = attempt_variable("MOCK_STDOUT", attempt)) return *value;
  if (auto path = env_given("MOCK_STDOUT_FILE")) return from_file(*path);
  if (auto value = env_given("MOCK_STDOUT")) return *value;
  return std::string(fallback);
}

std::int32_t mock_exit_code(std::optional<std::uint32_t> attempt) {
  // The attempt's own value is settled on before parsing: a malformed MOCK_EXIT_2 stops the
  // process and does not fall back to MOCK_EXIT.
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
  // S and E bracket the sleep, so a log holding S without E shows a run that was still waiting or
  // was ended during the wait.
  mock_log("S\n");
  if (const auto sleep_text = env_given("MOCK_SLEEP_MS")) {
    // A value that does not parse is ignored and the reply follows at once.
    if (const auto pause = parse_u64(*sleep_text)) {
      sleep_ms(*pause);
    }
  }
  mock_log("E\n");
  if (const auto err = env_given("MOCK_STDERR")) {
    (void)write_stderr(*err);
  }
  // Taken once, since each call raises the counter; the reply and the exit status below must use
  // the same number. A run ended during the sleep has not used up an attempt.
  const auto attempt = mock_next_attempt();
  std::string text = mock_stdout_for_attempt(attempt, k_default_stdout);
  // An unset variable compares unequal to "1", so scrubbing is the default, and any value other
  // than exactly "1" leaves it on.
  if (env_given("MOCK_PRESERVE_STDOUT") != "1") {
    text = mock_scrub_session_ids(args, text);
  }
  // Tested before the delay: when both variables are set the reply goes out in chunks and the
  // delay is the pause between them. Neither streaming call returns.
  if (const auto chunk_text = env_given("MOCK_STREAM_CHUNK_BYTES")) {
    stream_chunks(text, *chunk_text);
  }
  if (const auto delay_text = env_given("MOCK_STREAM_DELAY_MS")) {
    stream_lines(text, *delay_text);
  }
  (void)write_stdout(text);
  end_process(mock_exit_code(attempt));
}

// Runs in two phases: first it waits without limit for `count` lines, then it takes whatever else
// arrives inside the window. `stdin_closed` is set only if a read was attempted past the last
// line, so input that ends right after the counted lines goes unnoticed when there is no window.
CollectedLines collect_stdin_lines(std::uint64_t count, std::uint64_t delay_ms, bool want_request) {
  TimedLineReader reader;
  CollectedLines collected;
  // A count of 0 skips this phase. Input that ends early leaves fewer lines than asked for, with
  // `stdin_closed` set.
  while (collected.lines.size() < count && !collected.stdin_closed) {
    if (auto line = reader.next(std::nullopt, collected.stdin_closed)) {
      collected.lines.push_back(std::move(*line));
    }
  }
  // An explicit delay replaces the request window and is not added to it: a delay of 100 gives 100
  // ms, no delay with a request file gives 250 ms, and neither gives no window.
  const std::uint64_t window = delay_ms > 0 ? delay_ms : (want_request ? k_request_window_ms : 0);
  // The clock starts after the counted lines are in, and the deadline is fixed: later lines do not
  // extend it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(window);
  while (!collected.stdin_closed && window > 0) {
    auto line = reader.next(deadline, collected.stdin_closed);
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
    setting_error(
        "mock harness: MOCK_REPLY_AFTER_LINES must be a whole number of stdin lines, "
        "got `" +
        count_text + "`");
  }
  // The text is kept beside the parsed number so that the error message can quote it.
  const std::string delay_text = env_given("MOCK_REPLY_DELAY_MS").value_or("0");
  const auto delay = parse_u64(delay_text);
  if (!delay || *delay > k_max_reply_delay_ms) {
    setting_error(
        "mock harness: MOCK_REPLY_DELAY_MS must be a whole number of milliseconds "
        "from 0 to " +
        std::to_string(k_max_reply_delay_ms) + " (" + std::to_string(k_max_reply_delay_ms / 60000) +
        " minutes), got `" + delay_text + "`");
  }
  const auto request_path = env_given("MOCK_REQUEST_FILE");
  const CollectedLines collected = collect_stdin_lines(*count, *delay, request_path.has_value());
  // Written before the check for closed input, so the request is on record even when no reply
  // follows.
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
  // Reached only when a reply is due, so a run that ended above does not raise the counter.
  const auto attempt = mock_next_attempt();
  (void)write_stdout(mock_stdout_for_attempt(attempt, "") + "\n");
  // Only the shared MOCK_EXIT is consulted on this path, and a value that does not parse counts as
  // 0, unlike in mock_exit_code.
  const auto exit_text = env_given("MOCK_EXIT");
  end_process(exit_text ? parse_i32(*exit_text).value_or(0) : 0);
}

}  // namespace tallyforge::app::mock_harness
