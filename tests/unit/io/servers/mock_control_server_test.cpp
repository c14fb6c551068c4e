// The mock HTTP control server, driven through the program's own HTTP
// client.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "core/domain/servers/control_routes.hpp"
#include "core/io/servers/http_client.hpp"
#include "core/io/servers/http_turn.hpp"
#include "tests/patience.hpp"
#include "tests/unit/io/servers/loopback_server.hpp"
#include "tests/unit/io/servers/mock_server.hpp"
#include "tests/unit/temp_dir.hpp"

namespace tallyforge::io::servers {
namespace {

using domain::servers::HttpMethod;
using test_support::MockControlServer;

// Reads the whole file into one string, bytes unchanged. A file that cannot be opened gives the
// empty string, so a missing log shows up as a failed comparison in the test and not as a crash.
std::string read_server_log(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every request made through this target gets the tests' shared patience as its time limit
// setting, so that limit is chosen in one place.
ControlTarget target_of(const MockControlServer& server) {
  return ControlTarget{ControlAddress::tcp(server.port()), test_support::patience()};
}

// Folds success and failure into one string so that a single comparison checks status, body and
// error text together. The space after the status is written even for an empty body: a 204 with no
// body gives "204 ", with the blank at the end.
std::string answer(const MockControlServer& server, const HttpRequestSpec& request) {
  const auto response = http_request(target_of(server), request);
  if (!response) return "error: " + response.error().message;
  return std::to_string(response->status) + " " + response->body;
}

// The whole raw answer to `bytes` sent as they are.
std::string raw_exchange(std::uint16_t port, const std::string& bytes) {
  // Connects directly and skips the client's request writer, because the tests need to send heads
  // that are malformed or cut short.
  auto connection = connect_control_server(ControlAddress::tcp(port), test_support::patience());
  if (!connection) return "error: " + connection.error().message;
  test_support::send_all(connection->get(), bytes);
  std::string out;
  char buffer[4096];
  // Collects until the peer closes, so this suits answers after which the server ends the
  // connection. A receive error ends the loop just as a close does, and whatever arrived before it
  // is returned. A connection closed without a byte gives "", which differs from the "error: ..."
  // text of a failed connect.
  for (;;) {
    const ssize_t got = ::recv(connection->get(), buffer, sizeof buffer, 0);
    if (got <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

// The session routes' events for a prompt taken: its own part, then the
// answer message opening.
void expect_prompt_taken(EventStream& stream) {
  // Each `next()` consumes an event, so the caller must have read everything sent before the
  // prompt. Afterwards the stream stands just behind the opened answer message, `msg_answer_1`.
  EXPECT_EQ(stream.next().payload,
            R"({"type":"message.part.updated","properties":{"part":{"messageID":"msg_prompt_1",)"
            R"("text":"prompt","type":"text"}}})");
  EXPECT_EQ(stream.next().payload,
            R"({"type":"message.updated","properties":{"info":{"id":"msg_answer_1",)"
            R"("parentID":"msg_prompt_1","role":"assistant"}}})");
}

// Walks one session from health check to shutdown in the order a client would. The order matters:
// the log at the end is compared line by line, and the event checks read the stream in sequence.
TEST(MockControlServer, ServesTheNormalFlow) {
  test_support::TempDir dir("tallyforge-mock-http");
  const std::string log = (dir / "control.log").string();
  MockControlServer server(log);
  // The directory `/w` given here returns as `?directory=/w` in the logged request lines below.
  const domain::servers::HttpSessionIds ids =
      domain::servers::OpenCodeIds{"ses_mock", "/w", std::nullopt};

  EXPECT_EQ(answer(server, domain::servers::health_request(false)), "200 {}");
  EXPECT_EQ(answer(server, domain::servers::create_session_request(
                               domain::servers::OpenCodeOpening{"/w", std::nullopt})),
            "200 {\"id\":\"ses_mock\"}");
  // Asks for an id other than the mock's own `ses_mock`; the answer carries the id that was asked
  // for.
  EXPECT_EQ(answer(server, domain::servers::session_lookup_request(
                               domain::servers::OpenCodeIds{"ses_stored", "/w", std::nullopt})),
            "200 {\"id\":\"ses_stored\"}");

  // The event stream gets a connection of its own, opened before the prompt is sent. It stays open
  // while the later requests are made, so their effects can be read from it.
  auto connection =
      connect_control_server(ControlAddress::tcp(server.port()), test_support::patience());
  ASSERT_TRUE(connection);
  ASSERT_TRUE(write_http_request(connection->get(), domain::servers::events_request(ids),
                                 ControlAddress::tcp(server.port())));
  // The stream takes over the connection here, so `connection` must not be used after this line.
  EventStream stream(std::move(*connection));
  EXPECT_EQ(stream.next().payload, R"({"type":"session.idle","properties":{}})");

  EXPECT_EQ(answer(server, domain::servers::prompt_request_http(ids, "hello")), "204 ");
  expect_prompt_taken(stream);
  const EventRead permission = stream.next();
  EXPECT_EQ(permission.payload,
            R"({"type":"permission.asked","properties":{"id":"per_1","sessionID":"ses_mock"}})");
  // The reply is built from the event as received and not from a hand-written id, so this also
  // checks that the parser carries `per_1` through to the reply's path.
  const auto request = domain::servers::parse_sse_event(false, permission.payload).request;
  ASSERT_TRUE(request);
  // The `false` passed here is what appears as `{"reply":"once"}` in the log below.
  EXPECT_EQ(answer(server, *domain::servers::permission_reply_request(ids, *request, false)),
            "200 {}");
  // Without a fault, an interrupt ends the whole run: the open answer gets the text "stopped", the
  // session goes idle, the stream closes and the process exits with 0.
  EXPECT_EQ(answer(server, domain::servers::interrupt_request_http(ids)), "200 true");
  EXPECT_EQ(stream.next().payload,
            R"({"type":"message.part.updated","properties":{"part":{"messageID":"msg_answer_1",)"
            R"("text":"stopped",)"
            R"("time":{"end":2,"start":1},"type":"text"}}})");
  EXPECT_EQ(stream.next().payload, R"({"type":"session.idle","properties":{}})");
  EXPECT_EQ(stream.next().kind, EventRead::Kind::closed);
  EXPECT_EQ(server.wait_exit(), 0);

  // Read after the exit, when the server can write nothing more. Each request line holds the
  // method, target, version, a space and the body, so a request without a body ends in a blank.
  // PERMISSION_ANSWERED is a line of its own after the reply that caused it.
  EXPECT_EQ(read_server_log(log),
            "GET /api/app HTTP/1.1 \n"
            "POST /session?directory=/w HTTP/1.1 {}\n"
            "GET /session/ses_stored?directory=/w HTTP/1.1 \n"
            "GET /event?directory=/w HTTP/1.1 \n"
            "POST /session/ses_mock/prompt_async?directory=/w HTTP/1.1 "
            "{\"parts\":[{\"text\":\"hello\",\"type\":\"text\"}]}\n"
            "POST /permission/per_1/reply?directory=/w HTTP/1.1 {\"reply\":\"once\"}\n"
            "PERMISSION_ANSWERED\n"
            "POST /session/ses_mock/abort?directory=/w HTTP/1.1 {}\n");
  // The log holds prompt text, so only its owner may read or write it. The mask 0777 drops the
  // file type bits, which `st_mode` also contains.
  struct stat info {};
  ASSERT_EQ(::stat(log.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The first three requests must be refused and the last accepted. All four go to one server and
// one log, so the single line found at the end shows that the refusals wrote nothing.
TEST(MockControlServer, RefusesMalformedRequestsWithoutLogging) {
  test_support::TempDir dir("tallyforge-mock-http");
  const std::string log = (dir / "control.log").string();
  MockControlServer server(log);
  const std::string bad =
      "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  // The request line is 16 bytes, so 16400 bytes arrive without the blank line that ends a head.
  // The server has to refuse on size, as the end it would wait for never comes.
  EXPECT_EQ(raw_exchange(server.port(), "GET / HTTP/1.1\r\n" + std::string(16384, 'h')), bad);
  // The length is one byte above 1 MiB (1048576 + 1). No body follows, so the refusal must come
  // from the header alone.
  EXPECT_EQ(raw_exchange(server.port(), "POST /x HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n"),
            bad);
  EXPECT_EQ(raw_exchange(server.port(), "POST /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n"), bad);
  // Accepted in spite of its form: the header name matches in any case, blanks around the value
  // are dropped, and "+2" counts as 2, which takes in exactly the body "ab".
  EXPECT_EQ(raw_exchange(server.port(), "POST /x HTTP/1.1\r\nCONTENT-LENGTH:  +2 \r\n\r\nab"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
            "Connection: close\r\n\r\n{}");
  EXPECT_EQ(read_server_log(log), "POST /x HTTP/1.1 ab\n");
}

// An event stream of the mock's one session, its head already read.
EventStream mock_open_stream(const MockControlServer& server) {
  auto connection =
      connect_control_server(ControlAddress::tcp(server.port()), test_support::patience());
  // Aborts because gtest's ASSERT macros only work in functions that return void, and this one has
  // to return a stream.
  if (!connection) std::abort();
  (void)write_http_request(
      connection->get(),
      domain::servers::events_request(domain::servers::OpenCodeIds{"ses_mock", "/w", std::nullopt}),
      ControlAddress::tcp(server.port()));
  return EventStream(std::move(*connection));
}

TEST(MockControlServer, FaultsThatBreakTheProtocol) {
  test_support::TempDir dir("tallyforge-mock-http");
  {
    // Each block has its own server and log. Leaving the block runs the destructor, which kills a
    // server that has not been waited for.
    MockControlServer server((dir / "redirect.log").string(), "redirect-interrupt");
    EventStream stream = mock_open_stream(server);
    EXPECT_EQ(stream.next().payload, R"({"type":"session.idle","properties":{}})");
    // Sent raw so that the redirect is compared byte for byte, as the server wrote it.
    EXPECT_EQ(raw_exchange(server.port(),
                           "POST /session/ses_mock/abort HTTP/1.1\r\nContent-Length: 0\r\n\r\n"),
              "HTTP/1.1 302 Found\r\nLocation: /v2/session/ses_mock/abort\r\nContent-Length: "
              "0\r\nConnection: close\r\n\r\n");
    // The interrupt was not honoured: the stream ends with the process,
    // never having said "stopped".
    EXPECT_EQ(stream.next().kind, EventRead::Kind::closed);
    EXPECT_EQ(server.wait_exit(), 0);
  }
  {
    MockControlServer server((dir / "events.log").string(), "unreadable-events");
    // The head carries two lengths that disagree. The body `data: {}` with its newline is 9 bytes,
    // so the second one fits; the first, 7, would cut it off after `data: {`.
    EXPECT_EQ(raw_exchange(server.port(), "GET /event HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 7\r\n"
              "Content-Length: 9\r\n\r\ndata: {}\n");
  }
}

TEST(MockControlServer, FaultsOfSessionsAndPrompts) {
  test_support::TempDir dir("tallyforge-mock-http");
  const domain::servers::HttpSessionIds ids =
      domain::servers::OpenCodeIds{"ses_mock", "/w", std::nullopt};
  // Reduces an attempt to open a session to one comparable string: "opened", or the error message
  // a user would get.
  const auto open_session = [](const MockControlServer& server) -> std::string {
    auto turn = open_control_session(false, ControlAddress::tcp(server.port()), "/w", false, "",
                                     std::nullopt);
    return turn ? "opened" : turn.error().message;
  };
  {
    SCOPED_TRACE("refuse-session");
    MockControlServer server((dir / "refuse-session.log").string(), "refuse-session");
    // The message must name the request, the status and the server's own body, so the cause can be
    // read from it.
    EXPECT_EQ(open_session(server),
              "could not open the control session (POST /session?directory=/w answered 503): "
              "{\"error\":\"no provider configured\"}");
    EXPECT_EQ(server.wait_exit(), 0);
  }
  {
    SCOPED_TRACE("no-session-id");
    MockControlServer server((dir / "no-session-id.log").string(), "no-session-id");
    // Here the fault lies in the body: it is valid JSON with a `kind` but no `id`, and the message
    // quotes it whole.
    EXPECT_EQ(open_session(server),
              "the control server answered no usable id: {\"kind\":\"session\"}");
    EXPECT_EQ(server.wait_exit(), 0);
  }
  {
    SCOPED_TRACE("hang-prompt");
    const std::string log = (dir / "hang-prompt.log").string();
    MockControlServer server(log, "hang-prompt");
    // Never answered: the exchange ends when the process exits 3 s later.
    EXPECT_EQ(answer(server, domain::servers::prompt_request_http(ids, "p")),
              "error: the control server answered something that is not an HTTP response");
    EXPECT_EQ(server.wait_exit(), 0);
    // The request is logged even though it was never answered.
    EXPECT_EQ(read_server_log(log),
              "POST /session/ses_mock/prompt_async?directory=/w HTTP/1.1 "
              "{\"parts\":[{\"text\":\"p\",\"type\":\"text\"}]}\n");
  }
  {
    SCOPED_TRACE("refuse-redirect");
    MockControlServer server((dir / "refuse-redirect.log").string(), "refuse-redirect");
    EventStream stream = mock_open_stream(server);
    EXPECT_EQ(stream.next().payload, R"({"type":"session.idle","properties":{}})");
    EXPECT_EQ(answer(server, domain::servers::prompt_request_http(ids, "first")), "204 ");
    expect_prompt_taken(stream);
    EXPECT_EQ(stream.next().payload,
              R"({"type":"permission.asked","properties":{"id":"per_1","sessionID":"ses_mock"}})");
    // The interrupt leaves the server up; the stopped turn goes idle.
    EXPECT_EQ(answer(server, domain::servers::interrupt_request_http(ids)), "200 true");
    // Unlike the normal flow, no "stopped" text comes before the idle event, and the server goes
    // on to take another request.
    EXPECT_EQ(stream.next().payload, R"({"type":"session.idle","properties":{}})");
    EXPECT_EQ(answer(server, domain::servers::prompt_request_http(ids, "second")),
              "503 {\"error\":\"model unavailable\"}");
    // Nothing more on the stream: it ends with the process.
    EXPECT_EQ(stream.next().kind, EventRead::Kind::closed);
    EXPECT_EQ(server.wait_exit(), 0);
  }
}

TEST(MockControlServer, SilentServerClosesConnectionsUnansweredAndExitsWhenLeftAlone) {
  test_support::TempDir dir("tallyforge-mock-http");
  const std::string log = (dir / "silent.log").string();
  MockControlServer server(log, "silent-server");
  // The empty string means that the connection was made and then closed without a byte; a failed
  // connect would have given an "error: " text.
  EXPECT_EQ(raw_exchange(server.port(), "GET /api/app HTTP/1.1\r\n\r\n"), "");
  EXPECT_EQ(server.wait_exit(), 0);
  // Only the launch is recorded. Neither this request nor the connection the helper makes to see
  // whether the server is up leaves a line.
  EXPECT_EQ(read_server_log(log), "LAUNCHED silent-server\n");
}

// Launches the program directly and waits for its end. `MockControlServer` does not fit here,
// since it waits for a connection to succeed and takes an early exit as a reason to try another
// port. Returns the exit status, or -1 if a signal ended the process. An empty `port_arg` leaves
// out `--port` altogether.
int run_to_exit(const std::string& log, const std::string& fault, const std::string& port_arg,
                std::string* err = nullptr) {
  int pipe_fds[2];
  ::pipe2(pipe_fds, O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both pipe ends are close-on-exec, but the copy made on descriptor 2 is not, so the child keeps
  // the pipe only as its stderr.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  std::vector<std::string> env = {"TALLYFORGE_INTERNAL_MOCK_HARNESS=1",
                                  "MOCK_HTTP_CONTROL_LOG=" + log};
  if (!fault.empty()) env.push_back("MOCK_HTTP_CONTROL_FAULT=" + fault);
  std::vector<std::string> args = {TALLYFORGE_BINARY, "serve"};
  if (!port_arg.empty()) {
    args.push_back("--port");
    args.push_back(port_arg);
  }
  // These arrays borrow the strings' own storage, so `args` and `env` must be complete before the
  // pointers are taken and unchanged until the spawn. The null at the end marks where each list
  // stops.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  ::posix_spawn(&pid, TALLYFORGE_BINARY, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[512];
  // Reading ends once every write end is closed, which is why the parent closed its own copy
  // first; otherwise this loop would never finish. Reading before the wait also keeps a child from
  // blocking on a full pipe.
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (err != nullptr) *err = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(MockControlServer, PortsAndStartFaults) {
  test_support::TempDir dir("tallyforge-mock-http");
  const std::string log = (dir / "start.log").string();
  struct Case {
    std::string port;
    std::string err;
  };
  // Dialable ports run from 1 to 65535, so 0 and 65536 lie just outside, and -1 checks the sign.
  // The empty entry passes no option at all and gets a message of its own.
  const Case refused[] = {
      {"0", "mock harness: `--port 0` is not a dialable port\n"},
      {"-1", "mock harness: `--port -1` is not a dialable port\n"},
      {"65536", "mock harness: `--port 65536` is not a dialable port\n"},
      {"", "mock harness: the control server was launched with no --port\n"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.port);
    std::string err;
    EXPECT_EQ(run_to_exit(log, "", c.port, &err), 101);
    EXPECT_EQ(err, c.err);
  }
  std::string err;
  // The port is a usable one here, so the unknown fault name is what gets refused.
  EXPECT_EQ(run_to_exit(log, "no-such-fault", "4100", &err), 101);
  EXPECT_EQ(err, "mock harness: MOCK_HTTP_CONTROL_FAULT names no fault: `no-such-fault`\n");

  // A missing port was refused with 101 above, but these faults end the process without needing
  // one. `first-candidate-dies` has to run twice and `lose-port` once before they are used up.
  // Each launch is a new process, and all share the same log path.
  EXPECT_EQ(run_to_exit(log, "never-ready", ""), 0);
  EXPECT_EQ(run_to_exit(log, "first-candidate-dies", ""), 0);
  EXPECT_EQ(run_to_exit(log, "first-candidate-dies", ""), 0);
  EXPECT_EQ(run_to_exit(log, "lose-port", ""), 1);
  // One line for each faulty launch, in order. The refused launches above left none.
  EXPECT_EQ(read_server_log(log),
            "LAUNCHED never-ready\nLAUNCHED first-candidate-dies\nLAUNCHED first-candidate-dies\n"
            "LAUNCHED lose-port\n");
  // Both faults are used up: the next launches serve (here on a "+" port).
  MockControlServer third(log, "first-candidate-dies", true);
  EXPECT_EQ(answer(third, domain::servers::health_request(false)), "200 {}");
  // The third server is still running, so the two serve side by side on their own ports until the
  // destructors kill them.
  MockControlServer fourth(log, "lose-port");
  EXPECT_EQ(answer(fourth, domain::servers::health_request(false)), "200 {}");
}

}  // namespace
}  // namespace tallyforge::io::servers
