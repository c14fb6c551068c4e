/*
 * Turns read(2) blocks into lines and small appends into larger writes. The reader serves lines
 * from the unread window between m_begin and m_end, and copies into m_line only when a line
 * crosses a refill. The appender keeps byte order by flushing held bytes before any direct write.
 */
#include "core/io/history/line_buffers.hpp"

#include <unistd.h>

#include <cerrno>

namespace tallyforge::io {

using support::OsError;

// buffer_size must be above zero: a zero-length read returns 0, which next() takes as end of file.
LineReader::LineReader(support::Fd fd, std::size_t buffer_size, std::size_t line_limit)
    : m_fd(std::move(fd)), m_buffer(buffer_size, '\0'), m_line_limit(line_limit) {}

std::expected<std::optional<std::string_view>, OsError> LineReader::next() {
  m_line.clear();
  m_overlong = false;
  for (;;) {
    const std::string_view held(m_buffer.data() + m_begin, m_end - m_begin);
    const std::size_t newline = held.find('\n');
    if (newline != std::string_view::npos) {
      m_begin += newline + 1;
      const std::string_view line = held.substr(0, newline + 1);
      // With a limit of 4, "abc" held over plus "de\n" counts 3 + 2 = 5, so the line is dropped;
      // m_begin already points past it.
      if (m_overlong || m_line.size() + newline > m_line_limit) {
        m_overlong = true;
        return std::string_view();
      }
      if (m_line.empty()) return line;
      m_line.append(line);
      return std::string_view(m_line);
    }
    // An overlong line is read to its end but not kept: its bytes are
    // what the limit keeps out of memory.
    if (!m_overlong && m_line.size() + held.size() > m_line_limit) {
      m_overlong = true;
      m_line.clear();
    }
    if (!m_overlong) m_line.append(held);
    // The window was copied or dropped above, so read may overwrite it.
    m_begin = m_end = 0;
    if (m_eof) break;
    ssize_t got = 0;
    do {
      got = ::read(m_fd.get(), m_buffer.data(), m_buffer.size());
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(OsError::from_errno("read"));
    if (got == 0) {
      m_eof = true;
      continue;
    }
    m_end = static_cast<std::size_t>(got);
  }
  // Tested before the empty check, since an overlong unterminated tail also leaves m_line empty.
  if (m_overlong) return std::string_view();
  if (m_line.empty()) return std::nullopt;
  return std::string_view(m_line);
}

BufferedAppender::BufferedAppender(support::Fd fd, std::size_t buffer_size)
    : m_fd(std::move(fd)), m_capacity(buffer_size) {
  m_buffer.reserve(buffer_size);
}

std::expected<void, OsError> BufferedAppender::write(std::string_view bytes) {
  if (m_buffer.size() + bytes.size() > m_capacity) {
    if (auto flushed = flush(); !flushed) return flushed;
    if (bytes.size() >= m_capacity) return support::write_all(m_fd.get(), bytes);
  }
  m_buffer.append(bytes);
  return {};
}

std::expected<void, OsError> BufferedAppender::flush() {
  if (m_buffer.empty()) return {};
  auto written = support::write_all(m_fd.get(), m_buffer);
  // Cleared after a failed write too, so a later flush cannot send the same bytes twice.
  m_buffer.clear();
  return written;
}

std::expected<void, OsError> BufferedAppender::close() {
  if (auto flushed = flush(); !flushed) return flushed;
  return m_fd.close();
}

}  // namespace tallyforge::io
