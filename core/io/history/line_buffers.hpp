// Buffered line files for the store's maintenance passes, which stream far
// more lines than they may hold in memory: LineReader hands out one line at
// a time through a fixed read buffer, BufferedAppender gathers small writes
// into one write(2) per buffer.
//
// LineReader yields each line with its "\n" when it has one, so callers can
// tell a complete line from an unterminated tail and count exact byte
// offsets; a line longer than the buffer is assembled whole (the only memory
// that grows with the input) unless it is longer than the reader's line
// limit: such a line is read past without being kept, and comes back as an
// empty view with overlong() set. BufferedAppender writes only on flush() or
// when its buffer fills; bytes still buffered when it is destroyed are lost,
// on purpose: a caller that did not flush has already failed.
//
// Failures are OsError values. Not thread-safe: one object, one thread.
#pragma once

#include <cstddef>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/support/fs.hpp"
#include "core/support/os_error.hpp"

namespace tallyforge::io {

class LineReader {
 public:
  // `line_limit`: the longest line, its "\n" not counted, that is kept.
  LineReader(support::Fd fd, std::size_t buffer_size,
             std::size_t line_limit = std::numeric_limits<std::size_t>::max());

  // The next line, "\n" included when the file has one after it; none at
  // the end of the file. The view lives until the next call. A line past
  // the limit is an empty view.
  std::expected<std::optional<std::string_view>, support::OsError> next();
  // Whether the line next() gave was past the limit.
  bool overlong() const noexcept { return m_overlong; }

 private:
  support::Fd m_fd;
  std::string m_buffer;
  std::size_t m_begin = 0;
  std::size_t m_end = 0;
  std::string m_line;  // a line that spans reads
  std::size_t m_line_limit;
  bool m_overlong = false;
  bool m_eof = false;
};

class BufferedAppender {
 public:
  BufferedAppender(support::Fd fd, std::size_t buffer_size);

  std::expected<void, support::OsError> write(std::string_view bytes);
  std::expected<void, support::OsError> flush();
  // Flushes, then closes the descriptor.
  std::expected<void, support::OsError> close();

 private:
  support::Fd m_fd;
  std::string m_buffer;
  std::size_t m_capacity;
};

}  // namespace tallyforge::io
