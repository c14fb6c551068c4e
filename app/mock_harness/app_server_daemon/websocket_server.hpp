// The socket half of the mock daemon's WebSocket server: a buffered reader
// that takes the HTTP head line by line and then whole client frames (masked
// or not) from the same buffer, so bytes that arrive with the head are not
// lost. The byte-level pieces (accept key, frame encoding and decoding) are
// the client's own, from core/domain/servers/websocket_frame.
//
// Nothing here locks: a FrameReader belongs to one connection thread, and
// writes go through the connection's writer lock in the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallyforge::app::mock_harness::daemon {

struct ClientFrame {
  bool fin = false;
  std::uint8_t opcode = 0;
  std::string payload;  // unmasked
};

class FrameReader {
 public:
  explicit FrameReader(int fd) : m_fd(fd) {}

  // The next line with its "\n"; nothing at the end of input, on a read
  // failure, or once the head has passed `limit` bytes in all.
  std::optional<std::string> read_line(std::size_t limit);

  enum class End { closed, too_large };
  // The next frame; `allowed` is how many payload bytes the message may
  // still take, checked as soon as the frame's head is in.
  std::optional<ClientFrame> read_frame(std::uint64_t allowed, End& why);

 private:
  bool fill();

  int m_fd;
  std::string m_buffer;
  std::size_t m_head_bytes = 0;
};

}  // namespace tallyforge::app::mock_harness::daemon
