// The mock harness's file and stream operations: whole writes to descriptors,
// reading and replacing files, the per-line log writer, the attempt counter,
// interruption-proof sleeps and a line reader for standard input.
//
// Every read and write retries EINTR and finishes short writes; every
// descriptor is opened close-on-exec. Files the mock creates get mode 0600:
// its logs hold whole requests and argument lists. Failures come back as
// values (or are ignored where the caller says so); nothing here ends the
// process. LineReader is for one thread; the rest may be called from any.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallyforge::app::mock_harness {

// The system's description of an errno value.
std::string error_text(int error);

// Writes all of `bytes`; false on the first failure.
bool write_all(int fd, std::string_view bytes);
bool write_stdout(std::string_view bytes);
bool write_stderr(std::string_view bytes);

// The whole content of a file, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::string& path);
// Everything left on a descriptor, or nothing on a read failure.
std::optional<std::string> read_to_end(int fd);

// Creates `path` or replaces its content; false on failure.
bool replace_file(const std::string& path, std::string_view content);

// Why an append did not happen: which step failed and the system's text.
struct AppendFailure {
  enum class Step { open, write } step;
  std::string error;
};
// Appends `bytes` to `path` with one write, creating the file when missing.
std::optional<AppendFailure> append_file(const std::string& path, std::string_view bytes);

// Appends `line` and "\n"; failures are ignored. Reopens the file each call,
// so a test may read or truncate it between lines.
void append_log_line(const std::string& path, std::string_view line);

// The next attempt number from the MOCK_ATTEMPT_FILE counter, or nothing
// when that variable is not given. The read-increment-write runs under an
// exclusive lock on the file, so concurrent mock processes never share a
// number.
std::optional<std::uint32_t> mock_next_attempt();

// The same locked counter at `path`, for a counter named elsewhere (a daemon
// thread's environment); `read_count` turns the stored text into the
// previous count, or stops the process on a broken counter.
using AttemptCountReader = std::uint32_t (*)(std::string_view content);
std::uint32_t next_attempt_at(const std::string& path, AttemptCountReader read_count);

// Sleeps the whole duration, resuming after a signal.
void sleep_ms(std::uint64_t milliseconds);

// Reads standard input (or any descriptor) line by line.
class LineReader {
 public:
  explicit LineReader(int fd) : m_fd(fd) {}
  // The next line with its "\n" when it has one (the last line of the input
  // may not); nothing at the end of input or on a read failure.
  std::optional<std::string> next_line();

 private:
  int m_fd;
  std::string m_buffer;
  bool m_done = false;
};

// The line without its "\n" and a "\r" just before it.
std::string_view strip_line_ending(std::string_view line);

// The next line of a conversation, without its line ending, after appending
// it to `log_path`. The end of input, a read failure or bytes that are not
// UTF-8 end the process with status 0, as a harness ends with its input.
std::string next_logged_line(LineReader& reader, const std::string& log_path);

}  // namespace tallyforge::app::mock_harness
