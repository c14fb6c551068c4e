/*
 * Tests the HTTP client and its event stream against a loopback server whose handler gets the
 * socket and sends prepared bytes. Plain exchanges go through http_request; streams go through
 * open_stream, which connects, writes the request and hands the connection to an EventStream that
 * next() reads step by step. Where timing matters, a promise and a shared future hold the server
 * back until the test has reached the right point, so that the order of events does not rest on
 * sleeps.
 */
#include "core/io/servers/http_client.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <csignal>
#include <future>
#include <string>

#include "tests/patience.hpp"
#include "tests/unit/io/servers/loopback_server.hpp"
#include "tests/unit/temp_dir.hpp"

namespace tallyforge::io::servers {
namespace {

using domain::servers::HttpMethod;
using test_support::LoopbackServer;
using test_support::send_all;

// Sends the fixed answer whatever is asked and turns the outcome into one line. An empty body
// leaves the space after the status, as in the expected 204 case.
std::string exchange(std::string answer) {
  LoopbackServer server([answer](int fd, const std::string&) { send_all(fd, answer); });
  const auto response = http_request(ControlTarget{server.address()},
                                     HttpRequestSpec{"/x", std::nullopt, HttpMethod::get});
  if (!response) return "error: " + response.error().message;
  return std::to_string(response->status) + " " + response->body;
}

TEST(HttpClient, ExchangesFramedEveryWay) {
  struct Case {
    const char* name;
    std::string answer;
    std::string expected;
  };
  // The body ends at the declared length, at the last chunk or at the close. With length 3, abcdef
  // gives abc; with length 10, the 4 bytes of half are an error, because the close came first. The
  // same close is the normal end when no length was declared. zz fails as a chunk size since it is
  // no hexadecimal number.
  const Case cases[] = {
      {"length, extra bytes dropped", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef",
       "200 abc"},
      {"length 0", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", "204 "},
      {"until close", "HTTP/1.1 404 Not Found\r\n\r\nnothing here", "404 nothing here"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       "200 ok"},
      {"invalid UTF-8 replaced", "HTTP/1.1 200 OK\r\n\r\na\xFF", "200 a\xEF\xBF\xBD"},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf",
       "error: the control server's answer was cut short: it closed before the body it declared "
       "had arrived"},
      {"chunks cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
       "error: the control server's answer was cut short: it closed before the body it declared "
       "had arrived"},
      {"not HTTP", "", "error: the control server answered something that is not an HTTP response"},
      {"bad head", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n",
       "error: the control server's answer cannot be read: it declared a Content-Length no reader "
       "can frame a body from (`x`)"},
      {"broken chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "error: the control server's answer cannot be read: it declared Transfer-Encoding: chunked "
       "and then sent something that is not chunk framing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exchange(c.answer), c.expected);
  }
}

// A server that keeps the exchange waiting past the receive timeout is
// slow, not cut off: the error is a timeout that says how long it waited.
TEST(HttpClient, AnswerThatDoesNotComeInTimeIsATimeout) {
  std::promise<void> answered;
  auto done = answered.get_future().share();
  LoopbackServer server([done](int, const std::string&) { done.wait(); });
  const auto response =
      http_request(ControlTarget{server.address(), std::chrono::milliseconds(100)},
                   HttpRequestSpec{"/x", std::nullopt, HttpMethod::get});
  // Released before the assertions, as a failed ASSERT returns at once and would leave the handler
  // waiting.
  answered.set_value();
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpIoError::Kind::timed_out);
  EXPECT_EQ(response.error().message, "the control server sent no answer within 100ms");
}

TEST(HttpClient, SendsTheRequestBytesOverBothSocketKinds) {
  const auto answer = [](int fd, const std::string&) {
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  };
  LoopbackServer tcp(answer);
  const HttpRequestSpec post{"/p", std::string("{}"), HttpMethod::post};
  ASSERT_TRUE(http_request(ControlTarget{tcp.address()}, post));
  // The received bytes must equal those request_bytes builds, and the next check pins the Host
  // header with the port; over a unix socket it is plain localhost.
  EXPECT_EQ(tcp.requests().at(0), domain::servers::request_bytes(post, tcp.address()));
  EXPECT_NE(tcp.requests().at(0).find("Host: 127.0.0.1:" + std::to_string(tcp.address().port)),
            std::string::npos);

  test_support::TempDir dir("tallyforge-http");
  LoopbackServer unix_server(answer, (dir / "s.sock").string());
  const auto response = http_request(ControlTarget{unix_server.address()}, post);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "{}");
  EXPECT_NE(unix_server.requests().at(0).find("Host: localhost\r\n"), std::string::npos);
}

TEST(HttpClient, ConnectFailures) {
  LoopbackServer server([](int, const std::string&) {});
  // The server is listening, so this failure comes from the timeout value itself.
  const auto zero = connect_control_server(server.address(), std::chrono::nanoseconds::zero());
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message, "cannot set a 0 duration timeout");
  EXPECT_EQ(zero.error().kind, HttpIoError::Kind::invalid_input);

  test_support::TempDir dir("tallyforge-http");
  // Nothing was bound at this path, so connecting reports ENOENT, number 2 on Linux.
  const auto missing = connect_control_server(
      domain::servers::ControlAddress::unix_socket((dir / "none.sock").string()),
      std::chrono::seconds(1));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

// Declares no length and no chunking, so the stream goes on until the server closes.
const std::string k_sse_head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n";

// Leaves the response head unread: the first next() takes it in, which is why a refusal shows up
// there.
EventStream open_stream(const LoopbackServer& server, std::chrono::nanoseconds timeout) {
  auto connection = connect_control_server(server.address(), timeout);
  EXPECT_TRUE(connection);
  EXPECT_TRUE(write_http_request(connection->get(),
                                 HttpRequestSpec{"/api/event", std::nullopt, HttpMethod::get},
                                 server.address()));
  return EventStream(std::move(*connection));
}

TEST(HttpClient, EventStreamOneBytePerSend) {
  LoopbackServer server([](int fd, const std::string&) {
    // Without TCP_NODELAY the kernel could join the small sends, and the reader would meet fewer
    // breaks between bytes.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // The second event has no space after the colon and no blank line behind it, and is still
    // expected as a payload.
    for (const char c : k_sse_head + "data: {\"a\":1}\n\ndata:x\n") send_all(fd, std::string(1, c));
  });
  EventStream stream = open_stream(server, test_support::patience());
  EventRead first = stream.next();
  EXPECT_EQ(first.kind, EventRead::Kind::payload);
  EXPECT_EQ(first.payload, "{\"a\":1}");
  EventRead second = stream.next();
  EXPECT_EQ(second.payload, "x");
  EXPECT_EQ(stream.next().kind, EventRead::Kind::closed);
}

TEST(HttpClient, EventStreamTimesOutAndGoesOn) {
  std::promise<void> timed_out;
  auto seen = timed_out.get_future().share();
  LoopbackServer server([seen](int fd, const std::string&) {
    send_all(fd, k_sse_head + "data: one\n");
    seen.wait();
    send_all(fd, "data: two\n");
  });
  EventStream stream = open_stream(server, std::chrono::milliseconds(100));
  EXPECT_EQ(stream.next().payload, "one");
  EXPECT_EQ(stream.next().kind, EventRead::Kind::timed_out);
  timed_out.set_value();
  // On a slow machine further timeouts may come before the second line, so they are passed over.
  EventRead next = stream.next();
  while (next.kind == EventRead::Kind::timed_out) next = stream.next();
  EXPECT_EQ(next.payload, "two");
}

TEST(HttpClient, EventStreamRefusedAndUnreadable) {
  // The body looks like an event, but the status decides: next() reports the refusal and no
  // payload.
  LoopbackServer refusing([](int fd, const std::string&) {
    send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\n\r\ndata: x\n");
  });
  EventStream refused = open_stream(refusing, test_support::patience());
  const EventRead read = refused.next();
  EXPECT_EQ(read.kind, EventRead::Kind::refused);
  EXPECT_EQ(read.status, 404);

  // Two different lengths leave the end of the body undecided, so the read fails although an event
  // line follows.
  LoopbackServer unreadable([](int fd, const std::string&) {
    send_all(fd,
             "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 7\r\n"
             "Content-Length: 9\r\n\r\ndata: {}\n");
  });
  EventStream failed = open_stream(unreadable, test_support::patience());
  const EventRead failure = failed.next();
  EXPECT_EQ(failure.kind, EventRead::Kind::failed);
  EXPECT_EQ(failure.error.text, "it declared two different Content-Length values (7 and 9)");
}

// Global because a signal handler cannot capture; atomic because the test thread reads it while
// the reader thread adds to it.
std::atomic<int> g_interrupts{0};
extern "C" void count_interrupt(int) { g_interrupts.fetch_add(1); }

TEST(HttpClient, EventStreamRetriesAnInterruptedReceive) {
  struct sigaction action {};
  action.sa_handler = count_interrupt;  // no SA_RESTART: recv fails with EINTR
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  std::promise<void> interrupted;
  auto go = interrupted.get_future().share();
  LoopbackServer server([go](int fd, const std::string&) {
    send_all(fd, k_sse_head);
    go.wait();
    send_all(fd, "data: after\n");
  });
  EventStream stream = open_stream(server, test_support::patience());
  // pthread_kill needs the reader's own thread id, so the signal interrupts that thread and not
  // the test's.
  std::promise<pthread_t> reader_id;
  auto reader = std::async(std::launch::async, [&] {
    reader_id.set_value(::pthread_self());
    return stream.next();
  });
  const pthread_t reader_thread = reader_id.get_future().get();
  const int before = g_interrupts.load();
  // Counts handled signals, not sent ones, since pending SIGUSR1s merge into one. The server holds
  // back the data until three more were handled, so they fall before the payload.
  while (g_interrupts.load() < before + 3) {
    ::pthread_kill(reader_thread, SIGUSR1);
    std::this_thread::yield();
  }
  interrupted.set_value();
  // The reader has to finish before the old action is put back: a late SIGUSR1 could otherwise
  // meet the default action, which ends the process.
  const EventRead read = reader.get();
  EXPECT_EQ(read.kind, EventRead::Kind::payload);
  EXPECT_EQ(read.payload, "after");
  ::sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
}  // namespace tallyforge::io::servers
