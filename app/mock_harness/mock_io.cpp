/*
 * Wraps descriptors and files for the mock: whole reads and writes, log appends, a run counter
 * shared between processes, sleeping and line input. Failures come back as false, an empty
 * optional or an AppendFailure, with errno carrying the reason between the helpers that open and
 * write. The counter is opened, locked, read, rewritten and cut to length on one descriptor, and
 * is created by a separate path when it does not exist. LineReader buffers input and
 * next_logged_line records each line before handing it to the caller.
 */
#include "app/mock_harness/mock_io.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "app/mock_harness/mock_common.hpp"
#include "core/support/fs.hpp"
#include "core/support/text/trim.hpp"

namespace tallyforge::app::mock_harness {

namespace {

using support::Fd;

constexpr mode_t k_file_mode = 0600;

// Puts the error code back into errno for callers that branch on it, such as the ENOENT and EEXIST
// tests below. They must read it before another call can overwrite it.
Fd open_or_invalid(const std::string& path, int flags, mode_t mode = 0) {
  auto fd = support::open_file(path, flags, mode);
  if (!fd) {
    errno = fd.error().code;
    return Fd();
  }
  return std::move(*fd);
}

// Blocks until the lock is granted, and asks again when a signal interrupts the wait. The lock
// belongs to the open file, so closing the descriptor releases it.
bool lock_exclusive(int fd) {
  int rc = -1;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// Reads by explicit offset, so the result does not depend on the descriptor's position. A failure
// midway drops what was already read.
std::optional<std::string> read_at_start(int fd) {
  std::string content;
  char buffer[4096];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::nullopt;
    }
    if (n == 0) {
      return content;
    }
    content.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
}

bool write_at_start(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A write that makes no progress counts as a failure, otherwise the loop could spin forever.
    if (n <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The count stored in the counter file; a file that cannot be read counts 0.
std::uint32_t previous_attempt(const Fd& fd, AttemptCountReader read_count) {
  const auto content = fd.valid() ? read_at_start(fd.get()) : std::nullopt;
  if (!content || !is_valid_utf8(*content)) {
    return 0;
  }
  return read_count(*content);
}

// White space around the number is accepted, so a counter file ending in a newline parses.
// Anything else that is not a 32-bit number ends the process with the check's message.
std::uint32_t read_attempt_count(std::string_view content) {
  const auto count = parse_u32(support::trim_white_space(content));
  if (!count) {
    check_number_failed("MOCK_ATTEMPT_FILE must contain an unsigned integer", count.error());
  }
  return *count;
}

// Tells the caller what to do next: created means this process holds attempt 1, exists means
// another process got there first and the counter must be read, impossible means nothing could be
// stored.
enum class Creation { created, exists, impossible };

// Puts a new file holding `content` at `path` in one step, unless one is
// already there.
Creation create_counter(const std::string& path, std::string_view content) {
  // A fresh name (mkostemp opens with O_EXCL and mode 0600), so nothing
  // planted beside the counter is ever written through.
  std::string aside = path + ".XXXXXX";
  // mkostemp overwrites the six X characters in place, so the string holds the real name
  // afterwards for link and unlink.
  const Fd written(::mkostemp(aside.data(), O_CLOEXEC));
  if (!written.valid() || !write_all(written.get(), content)) {
    if (written.valid()) {
      (void)::unlink(aside.c_str());
    }
    return Creation::impossible;
  }
  // link fails with EEXIST when the target exists, where rename would replace it. Of several
  // processes creating the counter at once, one succeeds and the others learn that they came
  // second.
  const int rc = ::link(aside.c_str(), path.c_str());
  // Saved now because the unlink that follows may change errno.
  const int error = errno;
  (void)::unlink(aside.c_str());
  if (rc == 0) {
    return Creation::created;
  }
  if (error == EEXIST) {
    return Creation::exists;
  }
  // A file system without hard links: create in place, with a short window
  // in which another process may see the file empty.
  const Fd fd = open_or_invalid(path, O_WRONLY | O_CREAT | O_EXCL, k_file_mode);
  // O_EXCL keeps the same rule on this path: losing the race gives EEXIST and sends the caller
  // back to count normally.
  if (!fd.valid()) {
    return errno == EEXIST ? Creation::exists : Creation::impossible;
  }
  (void)write_all(fd.get(), content);
  return Creation::created;
}

}  // namespace

std::string error_text(int error) { return std::strerror(error); }

bool write_all(int fd, std::string_view bytes) {
  const auto written = support::write_all(fd, bytes);
  if (!written) {
    // Callers report the failure through errno, so an error without a code becomes EIO instead of
    // reading as success.
    errno = written.error().code == 0 ? EIO : written.error().code;
  }
  return written.has_value();
}

bool write_stdout(std::string_view bytes) { return write_all(STDOUT_FILENO, bytes); }

bool write_stderr(std::string_view bytes) { return write_all(STDERR_FILENO, bytes); }

std::optional<std::string> read_to_end(int fd) {
  auto content = support::read_all(fd);
  return content ? std::optional(std::move(*content)) : std::nullopt;
}

std::optional<std::string> read_file(const std::string& path) {
  auto content = support::read_file(path);
  return content ? std::optional(std::move(*content)) : std::nullopt;
}

bool replace_file(const std::string& path, std::string_view content) {
  const Fd fd = open_or_invalid(path, O_WRONLY | O_CREAT | O_TRUNC, k_file_mode);
  return fd.valid() && write_all(fd.get(), content);
}

std::optional<AppendFailure> append_file(const std::string& path, std::string_view bytes) {
  const Fd fd = open_or_invalid(path, O_WRONLY | O_APPEND | O_CREAT, k_file_mode);
  if (!fd.valid()) {
    return AppendFailure{AppendFailure::Step::open, error_text(errno)};
  }
  if (!write_all(fd.get(), bytes)) {
    return AppendFailure{AppendFailure::Step::write, error_text(errno)};
  }
  return std::nullopt;
}

void append_log_line(const std::string& path, std::string_view line) {
  // Line and newline are joined first so that they go out in one append, which keeps lines of
  // several writers from being split between text and newline.
  std::string whole(line);
  whole += '\n';
  (void)append_file(path, whole);
}

std::optional<std::uint32_t> mock_next_attempt() {
  const auto path = env_given("MOCK_ATTEMPT_FILE");
  if (!path) {
    return std::nullopt;
  }
  return next_attempt_at(*path, read_attempt_count);
}

std::uint32_t next_attempt_at(const std::string& path, AttemptCountReader read_count) {
  // Parallel runs start several mock processes on one counter, so each
  // read-increment-write runs under an exclusive lock on the file. A missing
  // counter is created whole (written aside, then linked into place): an
  // empty file seen by another process would be a broken counter.
  for (;;) {
    // Opened without O_CREAT, so a missing counter shows up as ENOENT and takes the creation path.
    // The descriptor lives to the end of this pass, and the lock with it, covering the read, the
    // write and the truncation.
    const Fd fd = open_or_invalid(path, O_RDWR);
    if (fd.valid()) {
      (void)lock_exclusive(fd.get());
      const std::uint32_t attempt = previous_attempt(fd, read_count) + 1;  // wraps past 4294967295
      // The new text can be shorter than the old content: "41\n" overwritten with "42" still ends
      // in the old newline until the truncation cuts the file to 2 bytes.
      const std::string text = std::to_string(attempt);
      // Write before truncating, so the counter never reads empty.
      if (write_at_start(fd.get(), text)) {
        int rc = -1;
        do {
          rc = ::ftruncate(fd.get(), static_cast<off_t>(text.size()));
        } while (rc != 0 && errno == EINTR);
      }
      return attempt;
    }
    if (errno != ENOENT) {
      // A counter we may only read still counts; its write is then skipped.
      return previous_attempt(open_or_invalid(path, O_RDONLY), read_count) + 1;
    }
    // A new counter starts at "1", the attempt this process returns. When it cannot be stored the
    // answer is still 1; when another process created it meanwhile, the loop opens and increments
    // that one.
    switch (create_counter(path, "1")) {
      case Creation::created:
      case Creation::impossible:
        return 1;
      case Creation::exists:
        continue;
    }
  }
}

void sleep_ms(std::uint64_t milliseconds) {
  timespec remaining{};
  remaining.tv_sec = static_cast<time_t>(milliseconds / 1000);
  remaining.tv_nsec = static_cast<long>((milliseconds % 1000) * 1000000);
  // nanosleep stores the unslept time back into its argument, so a signal does not shorten or
  // restart the sleep. 1500 ms starts as 1 s and 500000000 ns.
  while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

// Returns a line with its newline still attached. Bytes read beyond it stay in the buffer for the
// next call, and a final line without a newline is returned once before the end is reported.
std::optional<std::string> LineReader::next_line() {
  for (;;) {
    const auto newline = m_buffer.find('\n');
    if (newline != std::string::npos) {
      std::string line = m_buffer.substr(0, newline + 1);
      m_buffer.erase(0, newline + 1);
      return line;
    }
    if (m_done) {
      if (m_buffer.empty()) {
        return std::nullopt;
      }
      std::string last = std::move(m_buffer);
      m_buffer.clear();
      return last;
    }
    char chunk[4096];
    const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      // A read error also discards a partly buffered line, unlike end of input, and later calls
      // keep returning nothing.
      m_done = true;
      m_buffer.clear();
      return std::nullopt;
    }
    if (n == 0) {
      m_done = true;
      // Goes round once more so that the branch above can hand out the unterminated rest.
      continue;
    }
    m_buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// A carriage return is removed only in front of a newline; a last line ending in a bare "\r" keeps
// it.
std::string_view strip_line_ending(std::string_view line) {
  if (line.ends_with('\n')) {
    line.remove_suffix(1);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
  }
  return line;
}

std::string next_logged_line(LineReader& reader, const std::string& log_path) {
  const auto raw = reader.next_line();
  if (!raw || !is_valid_utf8(*raw)) {
    // End of input, a read error and a line of invalid UTF-8 all count as a normal end, so callers
    // get only valid lines and need no check of their own.
    end_process(k_status_ok);
  }
  std::string line(strip_line_ending(*raw));
  append_log_line(log_path, line);
  return line;
}

}  // namespace tallyforge::app::mock_harness
