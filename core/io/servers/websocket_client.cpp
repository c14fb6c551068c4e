// Socket calls of the WebSocket client. The handshake sets the receive
// timeout to the time left before every one-byte receive, so a server that
// trickles its answer cannot stretch the handshake past its limit; a socket
// type that refuses the timeout (EINVAL) is read without one rather than
// failed. Message reads use whatever timeout the caller set, and report its
// expiry as no_message with everything received so far kept in the decoder.
#include "core/io/servers/websocket_client.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <utility>

#include "core/support/os_error.hpp"
#include "core/support/uuid.hpp"

namespace tallyforge::io::servers {

namespace {

namespace ws = domain::servers;

// Takes the errno value as an argument and keeps it twice: in os_code for code that branches on
// it, and in the text, where 104 ends the message with "(os error 104)".
WebSocketError system_error(int code) {
  return WebSocketError{WebSocketError::Kind::system, code,
                        support::error_text(code) + " (os error " + std::to_string(code) + ")"};
}

WebSocketError protocol_error(std::string_view reason) {
  std::string message(ws::k_ws_protocol_error_prefix);
  message.append(reason);
  return WebSocketError{WebSocketError::Kind::invalid_data, 0, std::move(message)};
}

// Each pass drops what the kernel accepted, so 10 bytes of which 4 were taken go round again with
// 6. Empty input succeeds without a call. After an error part of the bytes may already be out.
// MSG_NOSIGNAL turns a vanished peer into EPIPE here instead of a SIGPIPE, which by default ends
// the process.
std::expected<void, WebSocketError> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return std::unexpected(system_error(errno));
    if (sent == 0) {
      return std::unexpected(
          WebSocketError{WebSocketError::Kind::other, 0, "failed to write whole buffer"});
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

// A zero timeval means "no timeout" to the kernel, so the smallest wait is
// one microsecond.
std::expected<void, WebSocketError> set_receive_timeout(int fd, std::chrono::nanoseconds timeout,
                                                        bool clear) {
  // With `clear` the value stays zero, which removes the timeout. Otherwise 2.5 s becomes 2 s and
  // 500000 us, while 800 ns would round down to zero and is raised to 1 us.
  timeval value{};
  if (!clear) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    value.tv_sec = static_cast<time_t>(seconds.count());
    value.tv_usec = static_cast<suseconds_t>((timeout - seconds).count() / 1000);
    if (value.tv_sec == 0 && value.tv_usec == 0) value.tv_usec = 1;
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0 && errno != EINVAL) {
    return std::unexpected(system_error(errno));
  }
  return {};
}

std::expected<std::string, WebSocketError> read_answer_head(int fd, std::chrono::seconds limit) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + limit;
  std::string head;
  for (;;) {
    // Completeness is tested before size and time, so a head finished by its last byte is accepted
    // even if the limit has just passed.
    if (ws::ws_answer_head_complete(head)) return head;
    if (head.size() > ws::k_ws_answer_head_limit) {
      return std::unexpected(protocol_error(ws::k_ws_head_too_large));
    }
    const Clock::duration left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      return std::unexpected(
          WebSocketError{WebSocketError::Kind::timed_out, 0,
                         "the server did not answer the WebSocket upgrade within " +
                             std::to_string(limit.count()) + "s"});
    }
    if (auto set = set_receive_timeout(fd, left, false); !set) {
      return std::unexpected(std::move(set).error());
    }
    char byte = 0;
    const ssize_t got = ::recv(fd, &byte, 1, 0);
    // EAGAIN, ETIMEDOUT and EINTR match no branch below and go back to the top, where the time
    // left is worked out anew and decides whether to wait again or give up.
    if (got == 1) {
      head.push_back(byte);
    } else if (got == 0) {
      return std::unexpected(
          WebSocketError{WebSocketError::Kind::unexpected_eof, 0,
                         "the server closed the connection during the WebSocket handshake"});
    } else if (errno != EAGAIN && errno != ETIMEDOUT && errno != EINTR) {
      return std::unexpected(system_error(errno));
    }
  }
}

}  // namespace

std::expected<void, WebSocketError> ws_write_frame(int fd, std::uint8_t opcode,
                                                   std::string_view payload) {
  // Every frame gets a mask from a new UUID. The frame is encoded whole before the first byte is
  // sent.
  const auto mask = ws::ws_mask_from_uuid(support::new_uuid_v7());
  return send_all(fd, ws::ws_encode_frame(opcode, payload, mask));
}

std::expected<void, WebSocketError> WebSocketWriter::send(std::uint8_t opcode,
                                                          std::string_view payload) {
  std::lock_guard lock(m_mutex);
  return ws_write_frame(m_socket.get(), opcode, payload);
}

void WebSocketWriter::close() {
  // Waits for a frame being sent to finish. The frame below goes through ws_write_frame because
  // send would lock m_mutex a second time, and it is not recursive. The shutdown acts on the
  // socket itself, not just this descriptor, so a reader blocked in recv on its own descriptor
  // wakes up too.
  std::lock_guard lock(m_mutex);
  (void)ws_write_frame(m_socket.get(), ws::ws_opcode::close, {});
  ::shutdown(m_socket.get(), SHUT_RDWR);
}

// Asks the decoder before the socket, because one receive can bring several frames: of two texts
// that arrive together, the first is returned now and the second by the next call without a
// receive. Blocking first could leave a finished message waiting.
std::expected<ReadOutcome, WebSocketError> WebSocketReader::read_message() {
  for (;;) {
    ws::WsEvent event = m_decoder.next();
    switch (event.kind) {
      case ws::WsEvent::Kind::text:
        return ReadOutcome{ReadOutcome::Kind::text, std::move(event.data)};
      case ws::WsEvent::Kind::closed:
        return ReadOutcome{ReadOutcome::Kind::closed, {}};
      case ws::WsEvent::Kind::error:
        return std::unexpected(protocol_error(event.data));
      case ws::WsEvent::Kind::ping:
        // A pong that cannot be written means the connection is going; the
        // next receive reports that.
        (void)m_writer->send(ws::ws_opcode::pong, event.data);
        continue;
      case ws::WsEvent::Kind::need_more:
        // Leaves only the switch, so control reaches the receive below; the `continue` of a ping
        // goes back to the decoder instead.
        break;
    }
    // The buffer size does not limit a message: a longer one is gathered in the decoder over
    // several rounds.
    char buffer[ws::k_ws_receive_size];
    const ssize_t got = ::recv(m_socket.get(), buffer, sizeof buffer, 0);
    if (got > 0) {
      m_decoder.feed(std::string_view(buffer, static_cast<std::size_t>(got)));
      continue;
    }
    if (got == 0) return ReadOutcome{ReadOutcome::Kind::closed, {}};
    switch (errno) {
      case EINTR:
        continue;
      case EAGAIN:  // EWOULDBLOCK is EAGAIN here
      case ETIMEDOUT:
        // Control returns to the caller, who may call again; the decoder is a member, so a
        // half-received frame goes on from where it stopped.
        return ReadOutcome{ReadOutcome::Kind::no_message, {}};
      case ECONNRESET:
      case ECONNABORTED:
      case EPIPE:
        return ReadOutcome{ReadOutcome::Kind::closed, {}};
      default:
        return std::unexpected(system_error(errno));
    }
  }
}

std::expected<WebSocketConnection, WebSocketError> ws_handshake(support::Fd socket,
                                                                std::chrono::seconds limit) {
  // The same key goes into the request and into the check of the answer, so it has to outlive both
  // steps.
  const std::string key = ws::ws_handshake_key(support::new_uuid_v7(), support::new_uuid_v7());
  if (auto sent = send_all(socket.get(), ws::ws_upgrade_request(key)); !sent) {
    return std::unexpected(std::move(sent).error());
  }
  auto head = read_answer_head(socket.get(), limit);
  if (!head) return std::unexpected(std::move(head).error());
  if (auto refused = ws::ws_check_upgrade_answer(*head, key)) {
    return std::unexpected(protocol_error(*refused));
  }
  // The timeout last set was the handshake's remainder, about 1 s if 9 of 10 were used, and it
  // would otherwise stay on the socket and cut later message reads short.
  if (auto cleared = set_receive_timeout(socket.get(), {}, true); !cleared) {
    return std::unexpected(std::move(cleared).error());
  }
  // The lowest number allowed is 3, so the duplicate never lands on standard input, output or
  // error, even if one of them is closed.
  support::Fd duplicate(::fcntl(socket.get(), F_DUPFD_CLOEXEC, 3));
  if (!duplicate.valid()) return std::unexpected(system_error(errno));
  auto writer = std::make_shared<WebSocketWriter>(std::move(duplicate));
  // The reader takes the original descriptor and shares the writer, so it can answer pings even
  // after the caller drops its own pointer.
  return WebSocketConnection{WebSocketReader(std::move(socket), writer), writer};
}

}  // namespace tallyforge::io::servers
