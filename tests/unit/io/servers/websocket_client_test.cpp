/*
 * Tests the WebSocket client over a socket pair, with the test itself as the server. During the
 * handshake a helper thread reads the request and writes the answer; once the handshake returns,
 * that thread has ended and the test sends and receives frames on the server's end directly. The
 * handshake moves the client's end away, so a peer serves one handshake and each case builds its
 * own. Bytes received but not yet handed out stay in the peer, so reading frames and reading raw
 * bytes can be mixed.
 */
#include "core/io/servers/websocket_client.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

namespace tallyforge::io::servers {
namespace {

namespace ws = domain::servers;

// Loops because a stream socket may take only part of the bytes. MSG_NOSIGNAL turns a write to a
// closed peer into an error instead of a SIGPIPE that would end the test program. A failed send
// just stops, and the test then sees the bytes missing.
void wsclient_send(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// The request head the client wrote, read up to its blank line.
std::string wsclient_read_head(int fd) {
  // Reads one byte at a time so that nothing after the blank line is taken from the socket; frames
  // the client sends next stay there for `next_frame`. At end of stream the partial head is
  // returned.
  std::string head;
  char byte = 0;
  while (!head.ends_with("\r\n\r\n") && ::recv(fd, &byte, 1, 0) == 1) head.push_back(byte);
  return head;
}

std::string wsclient_good_answer(const std::string& key) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         ws::ws_accept_key(key) + "\r\n\r\n";
}

// The server's end of a socket pair. The handshake runs against a thread
// that reads the client's request and sends what `answer` makes of its
// key; after it the test plays the server on `fd()` itself.
class WsClientPeer {
 public:
  using Answer = std::function<std::string(const std::string& key)>;

  // gtest's ASSERT macros cannot be used in a constructor, so a failed socketpair aborts.
  WsClientPeer() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    m_client = support::Fd(fds[0]);
    m_server = support::Fd(fds[1]);
  }

  std::expected<WebSocketConnection, WebSocketError> handshake(
      Answer answer = wsclient_good_answer, std::chrono::seconds limit = k_ws_handshake_limit,
      bool close_after_answer = false) {
    // The thread is joined when this function returns, after the handshake's result is made. That
    // is why the test may read `m_request` and use the server's end afterwards without a lock.
    std::jthread server([this, answer, close_after_answer] {
      m_request = wsclient_read_head(m_server.get());
      // The client writes this header in mixed case, so finding it in lower case also relies on
      // the lookup ignoring case.
      const auto key = ws::ws_find_header(m_request, "sec-websocket-key");
      wsclient_send(m_server.get(), answer(key.value_or("")));
      // Closing gives the client an end of stream; otherwise the socket stays open and an
      // incomplete answer leaves the client waiting for its time limit.
      if (close_after_answer) close();
    });
    return ws_handshake(std::move(m_client), limit);
  }

  int fd() const { return m_server.get(); }
  const std::string& request() const { return m_request; }
  void send(std::string_view bytes) const { wsclient_send(fd(), bytes); }
  void close() { m_server = support::Fd(); }

  // The next client frame, which must be masked.
  ws::WsFrame next_frame() {
    char buffer[65536];
    for (;;) {
      // Takes a frame already buffered before receiving, since one recv may bring several frames
      // or only part of one.
      if (auto taken = ws::ws_take_frame(m_pending)) {
        EXPECT_TRUE(taken->frame.masked);
        return taken->frame;
      }
      const ssize_t got = ::recv(fd(), buffer, sizeof buffer, 0);
      // A real opcode has four bits, so 0xFF can match no expected opcode and the comparison fails
      // visibly at end of stream.
      if (got <= 0) return ws::WsFrame{true, 0, 0xFF, false, "(end of stream)"};
      m_pending.append(buffer, static_cast<std::size_t>(got));
    }
  }

  // Raw bytes the client wrote, exactly `count` of them.
  std::string next_bytes(std::size_t count) {
    char buffer[65536];
    // A recv may bring more than `count`; the surplus stays in `m_pending` for the next call. The
    // result is shorter than `count` only when the stream ends, so callers check its size.
    while (m_pending.size() < count) {
      const ssize_t got = ::recv(fd(), buffer, sizeof buffer, 0);
      if (got <= 0) break;
      m_pending.append(buffer, static_cast<std::size_t>(got));
    }
    std::string out = m_pending.substr(0, count);
    m_pending.erase(0, count);
    return out;
  }

 private:
  support::Fd m_client;
  support::Fd m_server;
  // Written by the handshake thread and read only after it has been joined.
  std::string m_request;
  std::string m_pending;
};

std::string wsclient_server_frame(std::uint8_t opcode, std::string_view payload, bool fin = true) {
  // No masking key: frames from a server must go unmasked, while those from a client must be
  // masked.
  return ws::ws_encode_frame(opcode, payload, std::nullopt, fin);
}

// Flattens an outcome to one string, so a test compares kind and text at once and a failure prints
// the error's message.
std::string wsclient_outcome(std::expected<ReadOutcome, WebSocketError> outcome) {
  if (!outcome) return "error: " + outcome.error().message;
  switch (outcome->kind) {
    case ReadOutcome::Kind::text:
      return "text: " + outcome->text;
    case ReadOutcome::Kind::no_message:
      return "no message";
    case ReadOutcome::Kind::closed:
      return "closed";
  }
  return "?";
}

TEST(WebSocketClient, HandshakeSendsTheRequestAndLeavesFollowingFramesForTheReader) {
  WsClientPeer peer;
  auto connection = peer.handshake([](const std::string& key) {
    // A frame right behind the answer must not be swallowed by the handshake.
    return wsclient_good_answer(key) + wsclient_server_frame(ws::ws_opcode::text, "early");
  });
  ASSERT_TRUE(connection.has_value()) << connection.error().message;
  const std::string key = ws::ws_find_header(peer.request(), "Sec-WebSocket-Key").value_or("");
  // A handshake key is 16 bytes in base64: five groups of three bytes give 20 characters, and the
  // last byte gives two more and `==`, 24 in all.
  EXPECT_EQ(key.size(), 24u);
  EXPECT_TRUE(key.ends_with("=="));
  // Rebuilding the request from the captured key checks every other byte of it, although the key
  // differs from run to run.
  EXPECT_EQ(peer.request(), ws::ws_upgrade_request(key));

  EXPECT_EQ(wsclient_outcome(connection->reader.read_message()), "text: early");
  ASSERT_TRUE(connection->writer->send_text("{\"id\":1}").has_value());
  const ws::WsFrame frame = peer.next_frame();
  EXPECT_TRUE(frame.fin);
  EXPECT_EQ(frame.opcode, ws::ws_opcode::text);
  EXPECT_EQ(frame.payload, "{\"id\":1}");
}

TEST(WebSocketClient, AnswerHeadIsBoundedAt16KiBWithoutItsEnd) {
  // A head of exactly `size` bytes, padded in one header line.
  const auto head_of = [](std::size_t size, bool complete) {
    return [size, complete](const std::string& key) {
      std::string head = wsclient_good_answer(key);
      head.resize(head.size() - 2);  // drop the blank line
      const std::string start = "X-Pad: ";
      // Subtracts what is already there, the header name, its line end and, for a complete head,
      // the blank line. An unfinished head reaches `size` before `more` is added, so 16385 sends
      // 16389 bytes.
      const std::size_t pad = size - head.size() - start.size() - 2 - (complete ? 2 : 0);
      head += start + std::string(pad, 'p') + "\r\n";
      if (complete)
        head += "\r\n";
      else
        head += "more";  // never ends
      return head;
    };
  };
  struct Case {
    std::size_t size;
    bool complete;
    std::string outcome;
  };
  // The complete head one byte over 16384 is still accepted: the limit refuses a head whose end
  // has not turned up, not a finished one that is slightly longer.
  const Case cases[] = {
      {16384, true, "ok"},
      {16385, true, "ok"},
      {16385, false, "websocket protocol error: a handshake response larger than 16 KiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    WsClientPeer peer;
    auto connection = peer.handshake(head_of(c.size, c.complete));
    EXPECT_EQ(connection ? "ok" : connection.error().message, c.outcome);
  }
}

TEST(WebSocketClient, HandshakeFailuresHaveTheirTexts) {
  struct Case {
    const char* name;
    WsClientPeer::Answer answer;
    WebSocketError::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {"refused", [](const std::string&) { return "HTTP/1.1 403 Forbidden\r\n\r\n"; },
       WebSocketError::Kind::invalid_data,
       "websocket protocol error: the server refused the WebSocket upgrade: `HTTP/1.1 403 "
       "Forbidden`"},
      {"wrong accept", [](const std::string&) { return wsclient_good_answer("another key"); },
       WebSocketError::Kind::invalid_data,
       "websocket protocol error: the server's Sec-WebSocket-Accept does not answer this "
       "handshake's key"},
      {"closed", [](const std::string&) { return "HTTP/1.1 101"; },
       WebSocketError::Kind::unexpected_eof,
       "the server closed the connection during the WebSocket handshake"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsClientPeer peer;
    // Only the `closed` case hangs up after its answer; the other two must fail on the answer's
    // content while the connection is still open.
    auto connection =
        peer.handshake(c.answer, k_ws_handshake_limit, std::string_view(c.name) == "closed");
    ASSERT_FALSE(connection.has_value());
    EXPECT_EQ(connection.error().kind, c.kind);
    EXPECT_EQ(connection.error().message, c.message);
  }
}

TEST(WebSocketClient, SilentServerRunsOutTheHandshakeTime) {
  WsClientPeer peer;
  // The status line is cut short and the socket stays open, so neither a full head nor an end of
  // stream can end the wait before the limit.
  auto connection =
      peer.handshake([](const std::string&) { return "HTTP/1.1 101"; }, std::chrono::seconds(1));
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error().kind, WebSocketError::Kind::timed_out);
  EXPECT_EQ(connection.error().message,
            "the server did not answer the WebSocket upgrade within 1s");
}

TEST(WebSocketClient, FramesOfEveryLengthFormCrossTheWire) {
  WsClientPeer peer;
  auto connection = peer.handshake();
  ASSERT_TRUE(connection.has_value()) << connection.error().message;
  struct Case {
    std::size_t length;
    std::size_t head;  // bytes before the payload, masking key included
  };
  // Two bytes of head plus a four-byte masking key make 6. From 126 a two-byte length is added,
  // giving 8, and from 65536 an eight-byte length, giving 14. The cases sit on both sides of each
  // switch.
  for (const Case c : {Case{0, 6}, Case{125, 6}, Case{126, 8}, Case{65535, 8}, Case{65536, 14}}) {
    SCOPED_TRACE(c.length);
    std::string payload(c.length, 'x');
    // A changing pattern shows bytes that are lost, shifted or unmasked with the wrong key byte,
    // which a run of one letter could hide.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);

    ASSERT_TRUE(connection->writer->send_text(payload).has_value());
    // Counting the raw bytes first proves that the shortest length form was used; parsing alone
    // would not show it.
    std::string frame = peer.next_bytes(c.head + c.length);
    ASSERT_EQ(frame.size(), c.head + c.length);
    auto taken = ws::ws_take_frame(frame);
    ASSERT_TRUE(taken.has_value());
    EXPECT_TRUE(taken->frame.masked);
    EXPECT_EQ(taken->frame.payload, payload);

    // Sent from a thread because a payload larger than the socket's buffer would block the sender
    // until someone reads. The thread is joined before `payload` goes away.
    std::jthread server([&] { peer.send(wsclient_server_frame(ws::ws_opcode::text, payload)); });
    EXPECT_EQ(wsclient_outcome(connection->reader.read_message()), "text: " + payload);
  }
}

TEST(WebSocketClient, PingInsideAFragmentedMessageIsAnsweredWithAPong) {
  WsClientPeer peer;
  auto connection = peer.handshake();
  ASSERT_TRUE(connection.has_value()) << connection.error().message;
  // The ping sits between two fragments, where control frames are allowed. It must neither end the
  // message nor add its payload to it.
  peer.send(wsclient_server_frame(ws::ws_opcode::text, "one ", false) +
            wsclient_server_frame(ws::ws_opcode::continuation, "two ", false) +
            wsclient_server_frame(ws::ws_opcode::ping, "are you there") +
            wsclient_server_frame(ws::ws_opcode::continuation, "three"));
  // The read comes first, because the pong is sent while the reader works through the frames.
  EXPECT_EQ(wsclient_outcome(connection->reader.read_message()), "text: one two three");
  const ws::WsFrame pong = peer.next_frame();
  EXPECT_EQ(pong.opcode, ws::ws_opcode::pong);
  EXPECT_EQ(pong.payload, "are you there");
}

TEST(WebSocketClient, ReceiveTimeoutKeepsWhatArrived) {
  WsClientPeer peer;
  auto connection = peer.handshake();
  ASSERT_TRUE(connection.has_value()) << connection.error().message;
  // 50000 microseconds, so an idle recv gives up after 50 ms and the reader reports no message
  // instead of an error.
  const timeval timeout{0, 50000};
  ASSERT_EQ(
      ::setsockopt(connection->reader.socket(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout),
      0);

  EXPECT_EQ(wsclient_outcome(connection->reader.read_message()), "no message");
  const std::string first = wsclient_server_frame(ws::ws_opcode::text, "hel", false);
  const std::string second = wsclient_server_frame(ws::ws_opcode::continuation, "lo");
  // The cut falls inside a frame: the second frame is two head bytes plus `lo`, and only the head
  // and `l` are sent. The reader must keep both the finished fragment `hel` and the half-read
  // frame across the timeout.
  peer.send(first + second.substr(0, 3));
  EXPECT_EQ(wsclient_outcome(connection->reader.read_message()), "no message");
  peer.send(second.substr(3));
  EXPECT_EQ(wsclient_outcome(connection->reader.read_message()), "text: hello");
}

TEST(WebSocketClient, ConnectionEndsAreClosedAndViolationsAreErrors) {
  {
    SCOPED_TRACE("close frame");
    WsClientPeer peer;
    auto connection = peer.handshake();
    ASSERT_TRUE(connection.has_value());
    // The payload is status 1000 in network order, then a reason. The literal is split because the
    // `d` of `done` is a hex digit and would be read as part of the `\xE8` escape.
    peer.send(wsclient_server_frame(ws::ws_opcode::close,
                                    "\x03\xE8"
                                    "done"));
    EXPECT_EQ(wsclient_outcome(connection->reader.read_message()), "closed");
  }
  {
    SCOPED_TRACE("end of stream");
    WsClientPeer peer;
    auto connection = peer.handshake();
    ASSERT_TRUE(connection.has_value());
    // A stream that ends between messages without a close frame counts as closed too, not as an
    // error.
    peer.close();
    EXPECT_EQ(wsclient_outcome(connection->reader.read_message()), "closed");
  }
  {
    SCOPED_TRACE("protocol error");
    WsClientPeer peer;
    auto connection = peer.handshake();
    ASSERT_TRUE(connection.has_value());
    peer.send(wsclient_server_frame(ws::ws_opcode::binary, "{}"));
    auto outcome = connection->reader.read_message();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, WebSocketError::Kind::invalid_data);
    EXPECT_EQ(outcome.error().message,
              "websocket protocol error: a binary message where JSON-RPC text was expected");
  }
}

TEST(WebSocketClient, CloseSendsAnEmptyCloseFrameAndShutsTheSocket) {
  WsClientPeer peer;
  auto connection = peer.handshake();
  ASSERT_TRUE(connection.has_value());
  ws_close(*connection->writer);
  const ws::WsFrame close = peer.next_frame();
  EXPECT_EQ(close.opcode, ws::ws_opcode::close);
  EXPECT_EQ(close.payload, "");
  char byte = 0;
  // A recv of 0 means end of stream: nothing follows the close frame, and the client's sending
  // side is shut.
  EXPECT_EQ(::recv(peer.fd(), &byte, 1, 0), 0);
  // The peer still holds its end open, so this can return only because the close also shut the
  // client's receiving side.
  EXPECT_EQ(wsclient_outcome(ws_read_message(connection->reader)), "closed");
  EXPECT_FALSE(connection->writer->send_text("late").has_value());
}

}  // namespace
}  // namespace tallyforge::io::servers
