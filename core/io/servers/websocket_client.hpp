// The WebSocket client of the shared app-server: the opening handshake on a
// stream socket that is already connected (a unix socket in practice),
// masked client frames, and whole text messages read with pings answered and
// pongs skipped on the way. The frame codec is core/domain/servers/
// websocket_frame; this module does the socket calls.
//
// Errors are WebSocketError values, a kind plus a finished message; protocol
// violations have kind invalid_data and a message beginning "websocket
// protocol error: ".
//
// Thread-safety: a WebSocketWriter may be shared by any number of threads;
// its mutex covers one whole frame, so frames never interleave. A
// WebSocketReader is used by one thread at a time. The two halves use
// different descriptors of one socket, so a blocked read never holds up a
// send.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/domain/servers/websocket_frame.hpp"
#include "core/support/fs.hpp"

namespace tallyforge::io::servers {

struct WebSocketError {
  enum class Kind : std::uint8_t {
    invalid_data,    // a protocol violation
    unexpected_eof,  // the server closed during the handshake
    timed_out,       // the handshake's time ran out
    other,           // a write that accepted nothing
    system,          // any other failing system call; `os_code` holds its number
  };
  Kind kind = Kind::other;
  int os_code = 0;
  std::string message;
};

inline constexpr std::chrono::seconds k_ws_handshake_limit{10};

// The sending half: a close-on-exec duplicate of the socket behind a mutex.
// Held through a shared_ptr by the reader (for pongs) and by every sender;
// the descriptor closes with the last holder.
class WebSocketWriter {
 public:
  explicit WebSocketWriter(support::Fd socket) : m_socket(std::move(socket)) {}

  // One masked, final frame, written whole under the lock.
  std::expected<void, WebSocketError> send(std::uint8_t opcode, std::string_view payload);
  std::expected<void, WebSocketError> send_text(std::string_view text) {
    return send(domain::servers::ws_opcode::text, text);
  }

  // Under the lock: an empty close frame (a write error is ignored), then
  // the socket shut down both ways.
  void close();

 private:
  std::mutex m_mutex;
  support::Fd m_socket;
};

struct ReadOutcome {
  enum class Kind : std::uint8_t {
    text,        // a whole text message in `text`
    no_message,  // the socket's receive timeout passed; nothing received is lost
    closed,      // a close frame, end of stream, or a reset
  };
  Kind kind = Kind::closed;
  std::string text;
};

// The receiving half. Reading honours whatever receive timeout the caller
// set on socket(); it never closes the socket, also not after `closed`.
// After a protocol error the reader must not be used again.
class WebSocketReader {
 public:
  WebSocketReader(support::Fd socket, std::shared_ptr<WebSocketWriter> writer)
      : m_socket(std::move(socket)), m_writer(std::move(writer)) {}

  std::expected<ReadOutcome, WebSocketError> read_message();

  int socket() const noexcept { return m_socket.get(); }

 private:
  domain::servers::WsMessageDecoder m_decoder;
  support::Fd m_socket;
  std::shared_ptr<WebSocketWriter> m_writer;
};

struct WebSocketConnection {
  WebSocketReader reader;
  std::shared_ptr<WebSocketWriter> writer;
};

// The client's opening handshake on a connected stream socket. Takes the
// socket and closes it when the handshake fails. The answer is read one byte
// at a time so frames sent right behind it stay in the socket; `limit`
// bounds the wait from the request to the end of the answer head.
std::expected<WebSocketConnection, WebSocketError> ws_handshake(
    support::Fd socket, std::chrono::seconds limit = k_ws_handshake_limit);

// Writes one complete, final, masked frame on `fd` (no locking: callers
// that share the socket go through WebSocketWriter).
std::expected<void, WebSocketError> ws_write_frame(int fd, std::uint8_t opcode,
                                                   std::string_view payload);

// The connection's operations under the names its users know them by.
inline std::expected<ReadOutcome, WebSocketError> ws_read_message(WebSocketReader& reader) {
  return reader.read_message();
}
inline void ws_close(WebSocketWriter& writer) { writer.close(); }

}  // namespace tallyforge::io::servers
