#include "app/mock_harness/app_server_daemon/websocket_server.hpp"

#include <unistd.h>
#include <cerrno>

#include "core/support/base64.hpp"
#include "core/support/sha1.hpp"

namespace tallyforge::app::mock_harness::daemon {

namespace {

constexpr std::string_view k_websocket_guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::size_t k_read_chunk = 8192;

}  // namespace

std::string ws_accept_key(std::string_view key) {
  std::string joined(key);
  joined += k_websocket_guid;
  return support::base64_encode(support::sha1(joined));
}

std::string encode_text_frame(std::string_view payload) {
  std::string frame;
  frame.push_back(static_cast<char>(0x81));
  const std::uint64_t length = payload.size();
  if (length <= 125) {
    frame.push_back(static_cast<char>(length));
  } else if (length <= 0xFFFF) {
    frame.push_back(static_cast<char>(126));
    frame.push_back(static_cast<char>((length >> 8) & 0xFF));
    frame.push_back(static_cast<char>(length & 0xFF));
  } else {
    frame.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame.push_back(static_cast<char>((length >> shift) & 0xFF));
    }
  }
  frame += payload;
  return frame;
}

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

bool FrameReader::take(std::size_t count, std::string& out) {
  while (m_buffer.size() < count) {
    if (!fill()) {
      return false;
    }
  }
  out.assign(m_buffer, 0, count);
  m_buffer.erase(0, count);
  return true;
}

std::optional<ClientFrame> FrameReader::read_frame(std::uint64_t allowed, End& why) {
  why = End::closed;
  std::string bytes;
  if (!take(2, bytes)) {
    return std::nullopt;
  }
  ClientFrame frame;
  const auto first = static_cast<std::uint8_t>(bytes[0]);
  const auto second = static_cast<std::uint8_t>(bytes[1]);
  frame.fin = (first & 0x80) != 0;
  frame.opcode = first & 0x0F;
  const bool masked = (second & 0x80) != 0;
  std::uint64_t length = second & 0x7F;
  if (length == 126 || length == 127) {
    const std::size_t width = length == 126 ? 2 : 8;
    if (!take(width, bytes)) {
      return std::nullopt;
    }
    length = 0;
    for (const char c : bytes) {
      length = (length << 8) | static_cast<std::uint8_t>(c);
    }
  }
  if (length > allowed) {
    why = End::too_large;
    return std::nullopt;
  }
  std::string key;
  if (masked && !take(4, key)) {
    return std::nullopt;
  }
  if (!take(static_cast<std::size_t>(length), frame.payload)) {
    return std::nullopt;
  }
  if (masked) {
    for (std::size_t i = 0; i < frame.payload.size(); ++i) {
      frame.payload[i] = static_cast<char>(frame.payload[i] ^ key[i % 4]);
    }
  }
  return frame;
}

}  // namespace tallyforge::app::mock_harness::daemon
