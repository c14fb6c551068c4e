/*
 * Tests the client side of the codex app-server connection against a small WebSocket server played
 * by the test itself. Most tests use a socket pair: asconn_connect performs the upgrade and
 * returns both ends, the client issues JSON-RPC requests, and the server end sends prepared frames
 * and reads what arrived. Answers can be sent before the request exists because the ids are
 * predictable. The last test uses a listening unix socket instead, since initialize_connection
 * opens its own connection from a server record. Threads appear where one side would otherwise
 * block waiting for the other.
 */
#include "core/io/servers/app_server_connection.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/io/servers/pooled_process.hpp"
#include "core/support/json/json_write.hpp"
#include "tests/patience.hpp"
#include "tests/unit/temp_dir.hpp"

namespace tallyforge::io::servers {
namespace {

namespace ws = domain::servers;
using namespace std::chrono_literals;

// The id of a connection's first request. The JSON literals below spell it out, so they have to
// change with it.
constexpr std::uint64_t k_asconn_first_id = 1099511627776;

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a vanished peer into an
// error return instead of a SIGPIPE that would end the test process; the remaining bytes are then
// dropped.
void asconn_send(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// Reads the client's upgrade request and accepts it.
void asconn_accept_upgrade(int fd) {
  // Reading byte by byte stops exactly at the blank line, so that a frame sent right after the
  // request stays in the socket for next_text.
  std::string head;
  char byte = 0;
  while (!head.ends_with("\r\n\r\n") && ::recv(fd, &byte, 1, 0) == 1) head.push_back(byte);
  const auto key = ws::ws_find_header(head, "sec-websocket-key").value_or("");
  asconn_send(fd,
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: " +
                  ws::ws_accept_key(key) + "\r\n\r\n");
}

// The server's side of one upgraded connection: reads the client's text
// frames and sends unmasked ones.
class AsconnServerSide {
 public:
  explicit AsconnServerSide(support::Fd fd) : m_fd(std::move(fd)) {}

  int fd() const { return m_fd.get(); }
  void send_text(std::string_view text) const {
    asconn_send(fd(), ws::ws_encode_frame(ws::ws_opcode::text, text, std::nullopt));
  }
  // The payload of the client's next text frame, "" at the end of the stream.
  std::string next_text() {
    // One recv may bring several frames or part of one, so m_pending keeps the surplus between
    // calls. With two frames in one read, the first call returns the first and the next call finds
    // the second without touching the socket.
    char buffer[65536];
    for (;;) {
      if (auto taken = ws::ws_take_frame(m_pending)) {
        if (taken->frame.opcode == ws::ws_opcode::text) return taken->frame.payload;
        continue;
      }
      const ssize_t got = ::recv(fd(), buffer, sizeof buffer, 0);
      if (got <= 0) return {};
      m_pending.append(buffer, static_cast<std::size_t>(got));
    }
  }
  void close() { m_fd = support::Fd(); }

 private:
  support::Fd m_fd;
  std::string m_pending;
};

// A connection over a socket pair with the test playing the server.
struct AsconnPair {
  std::optional<AppServerConnection> client;
  std::optional<AsconnServerSide> server;
};

// Builds both ends of an upgraded connection. ws_handshake waits for the server's reply, so the
// reply comes from a second thread.
AsconnPair asconn_connect() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  support::Fd server_fd(fds[1]);
  AsconnPair pair;
  {
    // The jthread joins at the end of this block. That has to happen before server_fd is moved
    // from below, because the thread uses it.
    std::jthread upgrade([&] { asconn_accept_upgrade(server_fd.get()); });
    auto upgraded = ws_handshake(support::Fd(fds[0]));
    if (!upgraded) {
      ADD_FAILURE() << upgraded.error().message;
      std::abort();
    }
    pair.client.emplace(std::move(*upgraded));
  }
  pair.server.emplace(std::move(server_fd));
  return pair;
}

std::string asconn_text(const nlohmann::json& value) { return support::to_json_text(value); }

TEST(AppServerConnection, AnswerIsFoundAmongNotificationsAndStrangers) {
  AsconnPair pair = asconn_connect();
  AsconnServerSide& server = *pair.server;
  // Everything the server says arrives before the answer, in this order.
  const std::vector<std::string> before = {
      R"({"jsonrpc":"2.0","method":"thread/status","params":{"n":1}})",
      R"({"id":5,"result":{}})",
      R"({"id":"1099511627776","result":{}})",
      R"({"id":-1,"result":{}})",
      R"({"id":1099511627776.0,"result":{}})",
      "not json",
      "[1,2]",
      R"({"id":1099511627776,"method":"item/approve","params":{}})",
  };
  for (const auto& text : before) server.send_text(text);
  server.send_text(R"({"id":1099511627776,"result":{"ok":true}})");

  const RpcOutcome outcome =
      rpc_call(*pair.client, "thread/start", {{"b", 2}, {"a", 1}}, test_support::patience());
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  ASSERT_TRUE(outcome->has_value());
  EXPECT_EQ(asconn_text(**outcome), R"({"id":1099511627776,"result":{"ok":true}})");
  // nlohmann::json keeps object keys sorted, so b and a given above arrive as a and b.
  EXPECT_EQ(
      server.next_text(),
      R"({"id":1099511627776,"jsonrpc":"2.0","method":"thread/start","params":{"a":1,"b":2}})");
  // Of the eight earlier messages only those with a method are kept: the notification and the
  // server's own request. The latter carries the awaited id, yet its method marks it as no answer.
  // Dropped are the messages with id 5, -1, the string and 1099511627776.0, which do not match the
  // integer id, as well as the text that is no JSON and the array.
  ASSERT_EQ(pair.client->backlog.size(), 2U);
  EXPECT_EQ(asconn_text(pair.client->backlog[0]), before[0]);
  EXPECT_EQ(asconn_text(pair.client->backlog[1]), before[7]);

  // The next request has the next id and starts with an empty backlog.
  server.send_text(R"({"id":1099511627777,"result":{}})");
  const RpcOutcome second =
      rpc_call(*pair.client, "x", nlohmann::json::object(), test_support::patience());
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_TRUE(pair.client->backlog.empty());
  EXPECT_EQ(pair.client->next_id, k_asconn_first_id + 2);
}

TEST(AppServerConnection, BacklogStopsAt1024WhileTheRequestWaits) {
  AsconnPair pair = asconn_connect();
  // Sends from its own thread, since 1100 frames may overfill the socket buffer while nobody
  // reads. It is declared after pair and so joins before pair is destroyed.
  std::jthread chatter([&server = *pair.server] {
    for (int i = 0; i < 1100; ++i) {
      server.send_text(R"({"method":"tick","params":{"i":)" + std::to_string(i) + "}}");
    }
    server.send_text(R"({"id":1099511627776,"result":{}})");
  });
  const RpcOutcome outcome = rpc_call(*pair.client, "m", {}, test_support::patience());
  ASSERT_TRUE(outcome.has_value() && outcome->has_value());
  const auto& backlog = pair.client->backlog;
  // Of 1100 notifications the first 1024 stay, i from 0 to 1023. The other 76 are dropped, but
  // reading goes on, or the answer behind them would not be found.
  ASSERT_EQ(backlog.size(), 1024U);
  EXPECT_EQ(backlog.front()["params"]["i"], 0);
  EXPECT_EQ(backlog.back()["params"]["i"], 1023);
}

TEST(AppServerConnection, SilenceIsNoAnswerAndAClosedServerAnErrorAtOnce) {
  AsconnPair pair = asconn_connect();
  const RpcOutcome silent = rpc_call(*pair.client, "m", {}, 150ms);
  // The two layers differ: a timeout is a value holding no message, while a broken connection is
  // an error.
  ASSERT_TRUE(silent.has_value()) << silent.error().message;
  EXPECT_FALSE(silent->has_value());

  // Waiting far longer than the test could: only the close ends the call.
  std::jthread closer([&server = *pair.server] {
    // The first read takes the request of the timed-out call, the second that of the call below,
    // so the close comes while that call is waiting.
    server.next_text();
    server.next_text();
    server.close();
  });
  const RpcOutcome closed = rpc_call(*pair.client, "m", {}, std::chrono::hours(1));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind, WebSocketError::Kind::unexpected_eof);
  EXPECT_EQ(closed.error().message, "the shared codex app-server closed the connection");
}

TEST(AppServerConnection, InterruptCountsAGoneTurnAsDone) {
  struct Case {
    std::string answer;  // empty: no answer
    bool expected;
  };
  const std::vector<Case> cases = {
      {R"({"id":ID,"result":{}})", true},
      {R"({"id":ID,"error":{"code":-32600,"message":"thread not found: t1"}})", true},
      {R"({"id":ID,"error":{"message":"expected active turn id u1 but found u2"}})", false},
      {"", false},
  };
  AsconnPair pair = asconn_connect();
  for (const auto& [answer, expected] : cases) {
    // The cases share a connection and each call uses up an id, so the answer is built with the id
    // the next call will send.
    const std::string id = std::to_string(pair.client->next_id);
    if (!answer.empty()) {
      std::string text = answer;
      text.replace(text.find("ID"), 2, id);
      pair.server->send_text(text);
    }
    // Without an answer the call runs into its timeout, so that case gets a short one.
    EXPECT_EQ(interrupt_thread_turn(*pair.client, "t1", "u1",
                                    answer.empty() ? 100ms : test_support::patience()),
              expected)
        << answer;
    EXPECT_EQ(
        pair.server->next_text(),
        R"({"id":)" + id +
            R"(,"jsonrpc":"2.0","method":"turn/interrupt","params":{"threadId":"t1","turnId":"u1"}})");
  }
}

TEST(AppServerConnection, ReleaseWarnsForAnythingButAThreadReleasedAndClosedOrNotLoaded) {
  const std::string prefix =
      "tallyforge: warning: the shared codex app-server did not release thread t9: ";
  // The 300 ms in this text is the limit passed to release_thread below; the two have to agree.
  const std::string kept =
      "tallyforge: warning: the shared codex app-server keeps thread t9 loaded after releasing it "
      "(no thread/closed within 300 ms), so another Codex process cannot resume it until the "
      "server unloads it\n";
  const std::string closed_t9 = R"({"method":"thread/closed","params":{"threadId":"t9"}})";
  const std::string closed_t8 = R"({"method":"thread/closed","params":{"threadId":"t8"}})";
  struct Case {
    std::string answer;  // "close": the server hangs up instead
    std::string warning;
    std::vector<std::string> before = {};  // sent before the answer
    std::vector<std::string> after = {};   // and after it
  };
  // A thread/closed for t9 settles the release whether it comes after the answer or before it,
  // where it has to be found among messages already read. One for t8 does not count, so the third
  // case runs out its 300 ms and warns. With notLoaded no closing message is needed.
  const std::vector<Case> cases = {
      {R"({"result":{"status":"unsubscribed"}})", "", {}, {closed_t8, closed_t9}},
      {R"({"result":{"status":"unsubscribed"}})", "", {closed_t9}},
      {R"({"result":{"status":"unsubscribed"}})", kept, {closed_t8}},
      {R"({"result":{"status":"notLoaded"}})", ""},
      {R"({"result":{"status":"notSubscribed"}})",
       prefix + "it answered thread/unsubscribe with status \"notSubscribed\", not unsubscribed\n"},
      {R"({"result":{}})",
       prefix + "it answered thread/unsubscribe with status null, not unsubscribed\n"},
      {R"({"result":{"status":{"b":1, "a":[true]}}})",
       prefix +
           "it answered thread/unsubscribe with status {\"a\":[true],\"b\":1}, not unsubscribed\n"},
      {R"({"error":{"message":"no"}})",
       prefix + "it refused thread/unsubscribe: {\"message\":\"no\"}\n"},
      {"close", prefix + "the shared codex app-server closed the connection\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer + " after " + std::to_string(c.before.size()));
    AsconnPair pair = asconn_connect();
    std::jthread server([&] {
      const auto request = nlohmann::json::parse(pair.server->next_text());
      EXPECT_EQ(request["method"], "thread/unsubscribe");
      EXPECT_EQ(request["params"], nlohmann::json({{"threadId", "t9"}}));
      if (c.answer == "close") {
        pair.server->close();
        return;
      }
      for (const std::string& frame : c.before) pair.server->send_text(frame);
      auto message = nlohmann::json::parse(c.answer);
      // The cases leave out the id; the one from the request makes the message its answer.
      message["id"] = request["id"];
      pair.server->send_text(message.dump());
      for (const std::string& frame : c.after) pair.server->send_text(frame);
    });
    ::testing::internal::CaptureStderr();
    release_thread(*pair.client, "t9", 300ms);
    // Compares all of stderr, so a second warning or a stray line fails the case too.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warning);
  }
}

TEST(AppServerConnection, LineSinkSendsWhatWasWrittenAsOneMessagePerFlush) {
  AsconnPair pair = asconn_connect();
  WebSocketLineSink sink(pair.client->writer);
  ASSERT_TRUE(sink.flush().has_value());  // nothing written: nothing sent
  EXPECT_EQ(sink.write("{\"a\":1}\n"), 8U);
  // The count covers everything handed over: 8 bytes of the first line plus space, tab and newline
  // make 11, though the blank line is not sent.
  EXPECT_EQ(sink.write("{\"b\":2}\n \t\n"), 11U);
  ASSERT_TRUE(sink.flush().has_value());
  sink.write("bad \xff byte\r\n");
  ASSERT_TRUE(sink.flush().has_value());
  // The first message is already the joined one, which shows that the empty flush sent no text
  // frame. The line break inside stays and the trailing white space goes.
  EXPECT_EQ(pair.server->next_text(), "{\"a\":1}\n{\"b\":2}");
  // The byte 0xFF is not valid UTF-8 and arrives as U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(pair.server->next_text(), "bad \xEF\xBF\xBD byte");
}

// A unix socket listener in a temporary directory, for initialize_connection.
class AsconnListener {
 public:
  AsconnListener() {
    m_path = (m_dir / "app.sock").string();
    m_fd = support::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Zeroed so that the copied path ends in a null byte; the path has to be shorter than
    // sun_path.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, m_path.data(), m_path.size());
    if (::bind(m_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_fd.get(), 4) != 0) {
      std::abort();
    }
  }
  const test_support::TempDir& dir() const { return m_dir; }
  const std::string& path() const { return m_path; }
  // Whether a client has connected and waits to be accepted.
  bool connection_waiting() const {
    pollfd poll_fd{m_fd.get(), POLLIN, 0};
    return ::poll(&poll_fd, 1, 0) == 1;
  }
  support::Fd accept_blocking() const {
    return support::Fd(::accept4(m_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  test_support::TempDir m_dir{"asconn"};
  std::string m_path;
  support::Fd m_fd;
};

// Names this test process as the server, so the pid is alive and the identity decides whether the
// record fits.
ws::ServerRecord asconn_record(const std::string& socket_path, std::string identity) {
  return ws::ServerRecord{static_cast<std::uint32_t>(::getpid()),
                          *ws::ProcessIdentity::make(std::move(identity)),
                          *ws::LaunchArgv::make({"codex"}),
                          ws::UnixSocketAddress{socket_path},
                          std::nullopt,
                          std::nullopt,
                          std::nullopt,
                          std::nullopt};
}

TEST(AppServerConnection, InitializeReachesOnlyTheRecordedProcessAndNeedsAResult) {
  AsconnListener listener;
  const std::string own_identity = process_identity(::getpid())->text();
  // The record is reached through a link, as a long socket path would be.
  const auto link = listener.dir() / "short.sock";
  std::filesystem::create_symlink(listener.path(), link);

  // This pid with another start time is another process: nobody connects.
  EXPECT_FALSE(
      initialize_connection(asconn_record(link, own_identity + "1"), test_support::patience())
          .has_value());
  // An untouched listener shows that the mismatch was found before connecting, not after.
  EXPECT_FALSE(listener.connection_waiting());
  ws::ServerRecord tcp = asconn_record(link, own_identity);
  tcp.address = ws::TcpAddress{80};
  EXPECT_FALSE(initialize_connection(tcp, test_support::patience()).has_value());
  EXPECT_FALSE(listener.connection_waiting());

  for (const bool answer_ok : {true, false}) {
    std::vector<std::string> received;
    std::jthread server([&] {
      AsconnServerSide side(listener.accept_blocking());
      asconn_accept_upgrade(side.fd());
      received.push_back(side.next_text());
      side.send_text(answer_ok ? R"({"id":1099511627776,"result":{"userAgent":"x"}})"
                               : R"({"id":1099511627776,"error":{"message":"busy"}})");
      // After a good answer this is the initialized notification; after an error the client hangs
      // up and the read gives the empty text.
      received.push_back(side.next_text());
    });
    auto connection =
        initialize_connection(asconn_record(link, own_identity), test_support::patience());
    EXPECT_EQ(connection.has_value(), answer_ok);
    if (connection) close_connection(*connection);
    connection.reset();
    // The server thread writes to received, so the vector may be read only after the join.
    server.join();
    ASSERT_EQ(received.size(), 2U);
    EXPECT_EQ(received[0],
              R"({"id":1099511627776,"jsonrpc":"2.0","method":"initialize","params":{"clientInfo":)"
              R"({"name":"tallyforge","title":"tallyforge","version":"0.28.1"}}})");
    EXPECT_EQ(received[1],
              answer_ok ? R"({"jsonrpc":"2.0","method":"initialized","params":{}})" : "");
  }
}

}  // namespace
}  // namespace tallyforge::io::servers
