/*
 * Both readers loop between parsing what m_buffer already holds and asking fill for one more
 * chunk, so bytes left over from one call serve the next. Head lines count against a running total
 * in m_head_bytes, while frames are bounded by the allowance the caller passes in.
 */
#include "app/mock_harness/app_server_daemon/websocket_server.hpp"

#include <unistd.h>
#include <cerrno>

#include "core/domain/servers/websocket_frame.hpp"

namespace tallyforge::app::mock_harness::daemon {

namespace {

constexpr std::size_t k_read_chunk = 8192;

}  // namespace

bool FrameReader::fill() {
  char chunk[k_read_chunk];
  for (;;) {
    const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    m_buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

std::optional<std::string> FrameReader::read_line(std::size_t limit) {
  for (;;) {
    const auto newline = m_buffer.find('\n');
    if (newline != std::string::npos) {
      // The limit covers all head lines together: with a limit of 100 and 90 bytes taken, a line
      // of 11 bytes is refused.
      if (m_head_bytes + newline + 1 > limit) {
        return std::nullopt;
      }
      std::string line = m_buffer.substr(0, newline + 1);
      m_buffer.erase(0, newline + 1);
      m_head_bytes += line.size();
      return line;
    }
    if (m_head_bytes + m_buffer.size() > limit || !fill()) {
      return std::nullopt;
    }
  }
}

std::optional<ClientFrame> FrameReader::read_frame(std::uint64_t allowed, End& why) {
  // Set up front, so a failed fill can return at once.
  why = End::closed;
  for (;;) {
    if (std::optional<domain::servers::WsTakenFrame> taken =
            domain::servers::ws_take_frame(m_buffer, allowed)) {
      if (taken->too_large) {
        why = End::too_large;
        return std::nullopt;
      }
      return ClientFrame{taken->frame.fin, taken->frame.opcode, std::move(taken->frame.payload)};
    }
    if (!fill()) {
      return std::nullopt;
    }
  }
}

}  // namespace tallyforge::app::mock_harness::daemon
