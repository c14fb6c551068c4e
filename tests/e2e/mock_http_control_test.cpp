// The mock HTTP control server on its /api routes, spoken to byte by byte
// over loopback TCP: the session, the prompt answered with its admitted
// sequence number, the event stream in the "data" form, the permission
// answer and the 204 interrupt, with the faults that answer differently
// there.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "tests/e2e/mock_harness_fixture.hpp"
#include "tests/unit/io/servers/mock_server.hpp"

namespace tallyforge::e2e {
namespace {

using test_support::MockControlServer;

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_text(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// A request with `body` (Content-Length set) on a connection of its own.
std::string request_text(std::string_view line, std::string_view body) {
  return std::string(line) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// Everything the server answers to one request, up to its close.
std::string exchange(std::uint16_t port, std::string_view line, std::string_view body = "") {
  const int fd = connect_loopback(port);
  if (fd < 0) return "no connection";
  send_text(fd, request_text(line, body));
  std::string out;
  char buffer[4096];
  for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return out;
}

std::string json_answer(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// An open event stream: reads up to each expected text as it arrives.
class Stream {
 public:
  explicit Stream(std::uint16_t port) : m_fd(connect_loopback(port)) {
    send_text(m_fd, "GET /api/event HTTP/1.1\r\n\r\n");
  }
  ~Stream() { ::close(m_fd); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The next `size` bytes (fewer when the server closes first).
  std::string next(std::size_t size) {
    while (m_pending.size() < size) {
      char buffer[4096];
      const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      m_pending.append(buffer, static_cast<std::size_t>(got));
    }
    std::string out = m_pending.substr(0, size);
    m_pending.erase(0, out.size());
    return out;
  }
  // The next event, compared whole by the caller.
  std::string expect(std::string_view json) {
    return next(std::string("data: ").size() + json.size() + 2);
  }
  // True when the server closed the stream with nothing more sent.
  bool closed() { return next(1).empty(); }

 private:
  int m_fd;
  std::string m_pending;
};

const std::string k_head =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: keep-alive\r\n\r\n";
std::string event(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }

const std::string k_idle = R"({"type":"session.idle","data":{}})";
const std::string k_admitted = R"({"type":"session.next.prompt.admitted","data":{}})";
const std::string k_permission =
    R"({"type":"permission.requested","data":{"id":"per_1","sessionID":"ses_mock"}})";
// The interrupt's answer: 204 in the JSON form, with no body.
const std::string k_interrupted =
    "HTTP/1.1 204 No Content\r\nContent-Type: application/json\r\nContent-Length: 0\r\n"
    "Connection: close\r\n\r\n";
const std::string k_stopped = R"({"type":"session.next.text.ended","data":{"text":"stopped"}})";

// Opens a stream and checks its head and first idle event.
void expect_opening(Stream& stream) {
  EXPECT_EQ(stream.next(k_head.size()), k_head);
  EXPECT_EQ(stream.expect(k_idle), event(k_idle));
}

using MockHttpControlTest = MockHarnessTest;

TEST_F(MockHttpControlTest, ApiRoutesServeATurnInTheirOwnForm) {
  const std::string log = path("control.log");
  MockControlServer server(log);
  const std::uint16_t port = server.port();

  EXPECT_EQ(exchange(port, "POST /api/session HTTP/1.1", "{}"),
            json_answer("200 OK", R"({"data":{"id":"ses_mock"}})"));
  Stream early(port);
  expect_opening(early);
  EXPECT_EQ(exchange(port, "POST /api/session/ses_mock/prompt HTTP/1.1", R"({"text":"hi"})"),
            json_answer("200 OK", R"({"data":{"admittedSeq":1}})"));
  EXPECT_EQ(early.expect(k_admitted), event(k_admitted));
  EXPECT_EQ(early.expect(k_permission), event(k_permission));
  // A stream opened after the prompt still sees the whole opening.
  Stream late(port);
  expect_opening(late);
  EXPECT_EQ(late.expect(k_admitted), event(k_admitted));
  EXPECT_EQ(late.expect(k_permission), event(k_permission));

  EXPECT_EQ(exchange(port, "POST /api/session/ses_mock/permission/per_1 HTTP/1.1",
                     R"({"answer":"once"})"),
            json_answer("200 OK", "{}"));
  EXPECT_EQ(exchange(port, "GET /api/anything HTTP/1.1"), json_answer("200 OK", "{}"));
  EXPECT_EQ(exchange(port, "POST /api/session/ses_mock/interrupt HTTP/1.1"), k_interrupted);
  for (Stream* stream : {&early, &late}) {
    EXPECT_EQ(stream->expect(k_stopped), event(k_stopped));
    EXPECT_EQ(stream->expect(k_idle), event(k_idle));
    EXPECT_TRUE(stream->closed());
  }
  EXPECT_EQ(server.wait_exit(), 0);
  EXPECT_EQ(read_text(log),
            "POST /api/session HTTP/1.1 {}\n"
            "GET /api/event HTTP/1.1 \n"
            "POST /api/session/ses_mock/prompt HTTP/1.1 {\"text\":\"hi\"}\n"
            "GET /api/event HTTP/1.1 \n"
            "POST /api/session/ses_mock/permission/per_1 HTTP/1.1 {\"answer\":\"once\"}\n"
            "PERMISSION_ANSWERED\n"
            "GET /api/anything HTTP/1.1 \n"
            "POST /api/session/ses_mock/interrupt HTTP/1.1 \n");
}

TEST_F(MockHttpControlTest, InterruptBeforeAnyPromptEndsTheStream) {
  MockControlServer server(path("control.log"));
  Stream stream(server.port());
  expect_opening(stream);
  EXPECT_EQ(exchange(server.port(), "POST /api/session/ses_mock/interrupt HTTP/1.1"),
            k_interrupted);
  EXPECT_EQ(stream.expect(k_stopped), event(k_stopped));
  EXPECT_EQ(stream.expect(k_idle), event(k_idle));
  EXPECT_TRUE(stream.closed());
  EXPECT_EQ(server.wait_exit(), 0);
}

TEST_F(MockHttpControlTest, ApiRouteFaultsAnswerInTheApiForm) {
  struct Case {
    std::string fault;
    std::string line;
    std::string answer;
  };
  const Case cases[] = {
      {"no-session-id", "POST /api/session HTTP/1.1",
       json_answer("200 OK", R"({"data":{"kind":"session"}})")},
      // Any other path under /api/session/ opens a session too.
      {"refuse-session", "POST /api/session/new HTTP/1.1",
       json_answer("503 Service Unavailable", R"({"error":"no provider configured"})")},
      {"refuse-prompt", "POST /api/session/ses_mock/prompt HTTP/1.1",
       json_answer("503 Service Unavailable", R"({"error":"model unavailable"})")},
      {"redirect-interrupt", "POST /api/session/ses_mock/interrupt HTTP/1.1",
       "HTTP/1.1 302 Found\r\nLocation: /v2/session/ses_mock/interrupt\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.fault);
    MockControlServer server(path(row.fault + ".log"), row.fault);
    EXPECT_EQ(exchange(server.port(), row.line), row.answer);
    EXPECT_EQ(server.wait_exit(), 0);
  }
}

// The first prompt of a redirected turn is held until the interrupt aborts
// it; the server stays up for the prompt that redirects the turn, whose
// answer and events each fault scripts.
TEST_F(MockHttpControlTest, RedirectedTurnOnTheApiRoutes) {
  const std::string redirected =
      R"({"type":"session.next.text.ended","data":{"text":"redirected"}})";
  struct Case {
    std::string fault;
    std::string second_answer;
    std::vector<std::string> events_after;  // then the stream ends
  };
  const Case cases[] = {
      {"redirected-turn",
       json_answer("200 OK", R"({"data":{"admittedSeq":2}})"),
       {k_admitted, redirected, k_idle}},
      // Nothing more on the stream: it ends with the process.
      {"refuse-redirect",
       json_answer("503 Service Unavailable", R"({"error":"model unavailable"})"),
       {}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.fault);
    MockControlServer server(path(row.fault + ".log"), row.fault);
    Stream stream(server.port());
    expect_opening(stream);
    auto first = std::async(std::launch::async, [&] {
      return exchange(server.port(), "POST /api/session/ses_mock/prompt HTTP/1.1", "{}");
    });
    EXPECT_EQ(stream.expect(k_admitted), event(k_admitted));
    EXPECT_EQ(stream.expect(k_permission), event(k_permission));
    EXPECT_EQ(exchange(server.port(), "POST /api/session/ses_mock/interrupt HTTP/1.1"),
              k_interrupted);
    EXPECT_EQ(first.get(), json_answer("409 Conflict", R"({"error":"the turn was aborted"})"));
    EXPECT_EQ(exchange(server.port(), "POST /api/session/ses_mock/prompt HTTP/1.1", "{}"),
              row.second_answer);
    for (const std::string& json : row.events_after) {
      EXPECT_EQ(stream.expect(json), event(json));
    }
    EXPECT_TRUE(stream.closed());
    EXPECT_EQ(server.wait_exit(), 0);
  }
}

}  // namespace
}  // namespace tallyforge::e2e
