#include "core/io/servers/http_turn.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "tests/unit/io/servers/loopback_server.hpp"
#include "tests/unit/io/servers/mock_server.hpp"
#include "tests/unit/temp_dir.hpp"

namespace tallyforge::io::servers {
namespace {

using test_support::MockControlServer;

std::string read_log(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Waits until the log holds `part` (the server wrote it on a request).
void await_log(const std::string& log, const std::string& part) {
  while (read_log(log).find(part) == std::string::npos) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

struct Warnings {
  std::mutex mutex;
  std::vector<std::string> lines;
  WarningSink sink() {
    return [this](std::string_view text) {
      std::lock_guard lock(mutex);
      lines.emplace_back(text);
    };
  }
};

HttpTurn open_turn(const MockControlServer& server) {
  auto turn = open_control_session(false, ControlAddress::tcp(server.port()), "/w", false, "",
                                   std::nullopt);
  EXPECT_TRUE(turn) << (turn ? "" : turn.error().message);
  return *turn;
}

std::string outcome_text(const HttpTurnResult& result) {
  static constexpr const char* k_names[] = {"completed", "timed_out", "not_started", "failed",
                                            "cancelled"};
  return std::string(k_names[static_cast<int>(result.outcome.kind)]) +
         (result.outcome.message ? ": " + *result.outcome.message : "");
}

class HttpTurnTest : public ::testing::Test {
 protected:
  test_support::TempDir m_dir{"tallyforge-http-turn"};
  std::string m_log = (m_dir / "control.log").string();
};

TEST_F(HttpTurnTest, CompletesWithItsAnswerAndAnswersThePermission) {
  MockControlServer server(m_log, "slow-turn");
  Warnings warnings;
  HttpTurnRequest request{"do it", false, {}, {}, nullptr, warnings.sink(), {}};
  const HttpTurnResult result = run_http_turn(open_turn(server), request);
  EXPECT_EQ(outcome_text(result), "completed");
  EXPECT_EQ(result.answer, "slow controlled answer");
  EXPECT_EQ(
      result.events_text,
      "{\"type\":\"session.idle\",\"data\":{}}\n"
      "{\"type\":\"session.next.prompt.admitted\",\"data\":{}}\n"
      "{\"type\":\"permission.requested\",\"data\":{\"id\":\"per_1\",\"sessionID\":\"ses_mock\"}}\n"
      "{\"type\":\"session.next.text.ended\",\"data\":{\"text\":\"slow controlled answer\"}}\n"
      "{\"type\":\"session.idle\",\"data\":{}}");
  EXPECT_TRUE(warnings.lines.empty());
  const std::string log = read_log(m_log);
  EXPECT_NE(log.find("POST /api/session/ses_mock/permission/per_1/reply HTTP/1.1 "
                     "{\"reply\":\"once\"}\nPERMISSION_ANSWERED\n"),
            std::string::npos);
}

TEST_F(HttpTurnTest, ScriptedFailures) {
  struct Case {
    const char* fault;
    std::string outcome;
  };
  const Case cases[] = {
      {"refuse-prompt",
       "failed: the control server refused the prompt (503): {\"error\":\"model unavailable\"}"},
      {"close-stream", "failed: the control server closed the event stream before the turn ended"},
      {"refuse-events", "failed: the control server refused the event subscription (503)"},
      {"unreadable-events",
       "failed: the control server's event subscription cannot be read: it declared two "
       "different Content-Length values (7 and 9)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    MockControlServer server((m_dir / (std::string(c.fault) + ".log")).string(), c.fault);
    HttpTurnRequest request{"p", false, {}, {}, nullptr, [](std::string_view) {}, {}};
    EXPECT_EQ(outcome_text(run_http_turn(open_turn(server), request)), c.outcome);
  }
}

TEST_F(HttpTurnTest, ForeignPermissionGetsNoAnswerAndOneWarning) {
  MockControlServer server(m_log, "foreign-permission");
  Warnings warnings;
  HttpTurnRequest request{"p", false, {}, {}, nullptr, warnings.sink(), {}};
  const HttpTurnResult result = run_http_turn(open_turn(server), request);
  EXPECT_EQ(outcome_text(result), "completed");
  EXPECT_EQ(warnings.lines, std::vector<std::string>{
                                "ignored a permission request for another session (ses_intruder)"});
  EXPECT_EQ(read_log(m_log).find("PERMISSION_ANSWERED"), std::string::npos);
}

TEST_F(HttpTurnTest, RedirectionContinuesTheTurnAfterTheInterrupt) {
  MockControlServer server(m_log, "redirected-turn");
  const HttpTurn turn = open_turn(server);
  std::atomic<bool> due{false};
  std::atomic<int> taken{0};
  HttpTurnRequest request{"first",
                          false,
                          {},
                          [&]() -> std::optional<std::string> {
                            if (due.load() && taken.fetch_add(1) == 0) return "second";
                            return std::nullopt;
                          },
                          nullptr,
                          [](std::string_view) {},
                          {}};
  auto running = std::async(std::launch::async, [&] { return run_http_turn(turn, request); });
  await_log(m_log, "/prompt HTTP/1.1 {\"prompt\":{\"text\":\"first\"}}");
  due.store(true);
  const auto interrupted =
      http_request(turn.server, domain::servers::interrupt_request_http(turn.ids));
  ASSERT_TRUE(interrupted);
  EXPECT_EQ(interrupted->status, 204);
  const HttpTurnResult result = running.get();
  EXPECT_EQ(outcome_text(result), "completed");
  EXPECT_EQ(result.answer, "redirected");
  EXPECT_NE(read_log(m_log).find("{\"prompt\":{\"text\":\"second\"}}"), std::string::npos);
}

TEST_F(HttpTurnTest, DeadlineInterruptsOnce) {
  MockControlServer server(m_log);
  HttpTurnRequest request{
      "p", false, std::chrono::milliseconds(1500), {}, nullptr, [](std::string_view) {}, {}};
  const HttpTurnResult result = run_http_turn(open_turn(server), request);
  EXPECT_EQ(
      outcome_text(result),
      "timed_out: the harness turn exceeded its 1s deadline and was terminated by tallyforge");
  EXPECT_EQ(count_of(read_log(m_log), "/interrupt HTTP/1.1"), 1u);
  EXPECT_EQ(server.wait_exit(), 0);
}

TEST_F(HttpTurnTest, CancellationEndsTheTurnWithOneInterrupt) {
  MockControlServer server(m_log);
  const HttpTurn turn = open_turn(server);
  std::atomic<bool> cancel{false};
  HttpTurnRequest request{"p", false, {}, {}, &cancel, [](std::string_view) {}, {}};
  auto running = std::async(std::launch::async, [&] { return run_http_turn(turn, request); });
  await_log(m_log, "/prompt HTTP/1.1");
  cancel.store(true);
  const HttpTurnResult result = running.get();
  EXPECT_EQ(outcome_text(result), "cancelled");
  EXPECT_LT(result.duration_ms, 30000u);  // generous: the loop looks every 2 s
  EXPECT_EQ(count_of(read_log(m_log), "/interrupt HTTP/1.1"), 1u);
}

TEST_F(HttpTurnTest, SubscriptionFailureIsNotStarted) {
  const HttpTurn turn{ControlTarget{ControlAddress::unix_socket((m_dir / "none.sock").string())},
                      domain::servers::OpenCodeIds{"ses_1"}};
  HttpTurnRequest request{"p", false, {}, {}, nullptr, [](std::string_view) {}, {}};
  const HttpTurnResult result = run_http_turn(turn, request);
  EXPECT_EQ(outcome_text(result),
            "not_started: could not follow the control server's events: No such file or "
            "directory (os error 2)");
  EXPECT_EQ(result.duration_ms, 0u);
}

// Two turns at once on one server: the mock's own session and another one.
// Each follows its own event stream; the permission request names the
// mock's session, so only that turn answers it and the other one warns.
TEST_F(HttpTurnTest, TwoSessionsOnOneServerAnswerOnlyTheirOwnPermission) {
  MockControlServer server(m_log, "slow-turn");
  const HttpTurn own = open_turn(server);
  const HttpTurn other{own.server, domain::servers::OpenCodeIds{"ses_other"}};
  Warnings own_warnings;
  Warnings other_warnings;
  HttpTurnRequest own_request{"mine", false, {}, {}, nullptr, own_warnings.sink(), {}};
  HttpTurnRequest other_request{"theirs", false, {}, {}, nullptr, other_warnings.sink(), {}};
  auto own_result = std::async(std::launch::async, [&] { return run_http_turn(own, own_request); });
  auto other_result =
      std::async(std::launch::async, [&] { return run_http_turn(other, other_request); });
  const HttpTurnResult own_done = own_result.get();
  const HttpTurnResult other_done = other_result.get();

  EXPECT_EQ(outcome_text(own_done), "completed");
  EXPECT_EQ(outcome_text(other_done), "completed");
  EXPECT_EQ(own_done.answer, "slow controlled answer");
  EXPECT_EQ(other_done.answer, "slow controlled answer");  // the mock's text names no session
  EXPECT_TRUE(own_warnings.lines.empty());
  EXPECT_EQ(
      other_warnings.lines,
      std::vector<std::string>{"ignored a permission request for another session (ses_mock)"});
  const std::string log = read_log(m_log);
  EXPECT_EQ(count_of(log, "PERMISSION_ANSWERED"), 1u);
  EXPECT_EQ(
      count_of(log, "POST /api/session/ses_mock/prompt HTTP/1.1 {\"prompt\":{\"text\":\"mine\"}}"),
      1u);
  EXPECT_EQ(
      count_of(log,
               "POST /api/session/ses_other/prompt HTTP/1.1 {\"prompt\":{\"text\":\"theirs\"}}"),
      1u);
  EXPECT_EQ(count_of(log, "GET /api/event HTTP/1.1"), 2u);
}

TEST_F(HttpTurnTest, AwaitControlServerTellsReadyExitedAndSilentApart) {
  const auto text = [](const Readiness& readiness) {
    static constexpr const char* k_names[] = {"ready", "exited", "not_answering"};
    return std::string(k_names[static_cast<int>(readiness.kind)]) +
           (readiness.message.empty() ? "" : ": " + readiness.message);
  };
  const auto nowhere = ControlAddress::unix_socket((m_dir / "none.sock").string());
  const std::string no_socket = "No such file or directory (os error 2)";
  {
    MockControlServer server(m_log);
    int calls = 0;
    auto alive = [&] { return ++calls > 0; };
    EXPECT_EQ(text(await_control_server(false, ControlAddress::tcp(server.port()),
                                        std::chrono::seconds(5), alive)),
              "ready");
    EXPECT_EQ(calls, 2);  // before the probe and again after its answer
    EXPECT_EQ(read_log(m_log), "GET /api/app HTTP/1.1 \n");
  }
  {
    SCOPED_TRACE("gone before the first probe");
    EXPECT_EQ(
        text(await_control_server(false, nowhere, std::chrono::seconds(5), [] { return false; })),
        "exited: the control server exited before it answered: it never accepted a "
        "connection");
  }
  {
    SCOPED_TRACE("gone after a failed probe");
    int calls = 0;
    auto alive = [&] { return ++calls == 1; };
    EXPECT_EQ(text(await_control_server(false, nowhere, std::chrono::seconds(5), alive)),
              "exited: the control server exited before it answered: " + no_socket);
  }
  {
    SCOPED_TRACE("something else answers");
    test_support::LoopbackServer impostor(
        [](int fd, const std::string&) {
          test_support::send_all(fd, "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n");
        },
        (m_dir / "impostor.sock").string());
    int calls = 0;
    auto alive = [&] { return ++calls == 1; };
    EXPECT_EQ(text(await_control_server(true, impostor.address(), std::chrono::seconds(5), alive)),
              "exited: the control server exited before it answered: something else answered at "
              "its address");
    // Any status counts as an answer; the Crush probe asks for its own path.
    ASSERT_EQ(impostor.requests().size(), 1u);
    EXPECT_TRUE(impostor.requests()[0].starts_with("GET /v1/health HTTP/1.1\r\n"));
  }
  {
    SCOPED_TRACE("never answers");
    EXPECT_EQ(
        text(await_control_server(false, nowhere, std::chrono::seconds(1), [] { return true; })),
        "not_answering: the control server did not answer within 1s: " + no_socket);
  }
}

TEST(HttpTurnSession, ClientIdIsAStableUuidShape) {
  const std::string id = make_session_uuid("crush");
  EXPECT_EQ(id, make_session_uuid("crush"));
  EXPECT_NE(id, make_session_uuid("opencode"));
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(id[19], '8');
  EXPECT_TRUE(domain::servers::check_client_id(id));
}

// A Crush-dialect stub on a unix socket: workspaces "ws_a" and "ws_b", each
// with its own event stream; a prompt's text comes back as the stream's
// "message" and "run_complete" events of that workspace only.
TEST(HttpTurnSession, CrushTurnsOfTwoSessionsOnOneStub) {
  test_support::TempDir dir("tallyforge-crush");
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, int> prompts;  // workspace -> prompts received
  const auto workspace_of = [](const std::string& request) {
    return request.find("/v1/workspaces/ws_a") != std::string::npos ? "ws_a" : "ws_b";
  };
  test_support::LoopbackServer stub(
      [&](int fd, const std::string& request) {
        const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
        if (request.starts_with("POST /v1/workspaces ")) {
          const std::string body = request.find("\"path\":\"/a\"") != std::string::npos
                                       ? "{\"id\":\"ws_a\"}"
                                       : "{\"id\":\"ws_b\"}";
          test_support::send_all(
              fd, ok + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        } else if (request.find("/sessions?") != std::string::npos) {
          test_support::send_all(fd, ok + "Content-Length: 14\r\n\r\n{\"id\":\"ses-1\"}");
        } else if (request.find("/agent?") != std::string::npos) {
          {
            std::lock_guard lock(mutex);
            ++prompts[workspace_of(request)];
          }
          changed.notify_all();
          test_support::send_all(fd, ok + "Content-Length: 2\r\n\r\n{}");
        } else if (request.find("/events?") != std::string::npos) {
          const std::string workspace = workspace_of(request);
          test_support::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n");
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] { return prompts[workspace] > 0; });
          lock.unlock();
          test_support::send_all(
              fd, "data: {\"type\":\"message\",\"payload\":{\"payload\":{\"w\":\"" + workspace +
                      "\"}}}\n\n" + "data: {\"type\":\"run_complete\"}\n\n");
        } else {
          test_support::send_all(fd, ok + "Content-Length: 2\r\n\r\n{}");
        }
      },
      (dir / "crush.sock").string());
  const std::string client_id = make_session_uuid("crush");
  auto turn_a = open_control_session(true, stub.address(), "/a", true, client_id, std::nullopt);
  auto turn_b = open_control_session(true, stub.address(), "/b", false, client_id, std::nullopt);
  ASSERT_TRUE(turn_a);
  ASSERT_TRUE(turn_b);
  HttpTurnRequest request{"p", true, {}, {}, nullptr, [](std::string_view) {}, {}};
  auto result_a = std::async(std::launch::async, [&] { return run_http_turn(*turn_a, request); });
  auto result_b = std::async(std::launch::async, [&] { return run_http_turn(*turn_b, request); });
  const HttpTurnResult a = result_a.get();
  const HttpTurnResult b = result_b.get();
  EXPECT_EQ(outcome_text(a), "completed");
  EXPECT_EQ(outcome_text(b), "completed");
  EXPECT_EQ(a.events_text,
            "{\"type\":\"message\",\"payload\":{\"payload\":{\"w\":\"ws_a\"}}}\n"
            "{\"type\":\"run_complete\"}");
  EXPECT_EQ(b.events_text,
            "{\"type\":\"message\",\"payload\":{\"payload\":{\"w\":\"ws_b\"}}}\n"
            "{\"type\":\"run_complete\"}");
  EXPECT_FALSE(a.answer);
  // Only the non-restrictive workspace asked to skip permissions.
  std::size_t skips = 0;
  for (const auto& seen : stub.requests()) {
    if (seen.find("/permissions/skip?client_id=" + client_id) != std::string::npos) ++skips;
  }
  EXPECT_EQ(skips, 1u);
}

// OpenCode 1.19.5's own server, replayed: session "ses_real"; prompts are
// answered 200 and interrupts 204; the event stream sends `parts[n]` (what
// the real server sent on /api/event, from tests/fixtures) once n + 1
// prompts have arrived, then stays open until the turn lets go of it.
class ReplayedOpenCode {
 public:
  explicit ReplayedOpenCode(std::vector<std::string> parts)
      : m_parts(std::move(parts)),
        m_server([this](int fd, const std::string& request) { answer(fd, request); }) {}

  ~ReplayedOpenCode() {
    {
      std::lock_guard lock(m_mutex);
      m_stopping = true;
    }
    m_changed.notify_all();
  }

  HttpTurn turn() const {
    return HttpTurn{ControlTarget{m_server.address()}, domain::servers::OpenCodeIds{"ses_real"}};
  }

  std::vector<std::string> requests() { return m_server.requests(); }

 private:
  void answer(int fd, const std::string& request) {
    if (request.starts_with("POST /api/session/ses_real/prompt ")) {
      {
        std::lock_guard lock(m_mutex);
        ++m_prompts;
      }
      m_changed.notify_all();
      test_support::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"data\":{}}");
    } else if (request.starts_with("POST /api/session/ses_real/interrupt ")) {
      test_support::send_all(fd, "HTTP/1.1 204 No Content\r\n\r\n");
    } else if (request.starts_with("GET /api/event ")) {
      test_support::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n");
      for (const std::string& part : m_parts) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_stopping || m_prompts > m_sent; });
        if (m_stopping) return;
        lock.unlock();
        test_support::send_all(fd, part);
        lock.lock();
        ++m_sent;
      }
      char byte = 0;
      while (::recv(fd, &byte, 1, 0) > 0) {
      }
    }
  }

  std::vector<std::string> m_parts;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::size_t m_prompts = 0;
  std::size_t m_sent = 0;
  bool m_stopping = false;
  test_support::LoopbackServer m_server;  // last: its handlers use the members above
};

// A fixture of real events, cut before the first line holding `stop` when
// one is given.
std::string real_events(const std::string& name, const std::string& stop = "") {
  const std::string text = read_log(std::string(TALLYFORGE_SOURCE_DIR) +
                                    "/tests/fixtures/servers/opencode_events/" + name);
  EXPECT_FALSE(text.empty()) << name;
  return stop.empty() ? text : text.substr(0, text.find(stop));
}

// Generous: a replayed turn ends as soon as its events are read, and a turn
// that misses its end shows as timed_out here rather than hanging.
constexpr auto k_replay_deadline = std::chrono::seconds(20);

TEST(HttpTurnRealOpenCode, TurnsEndOnTheStepThatLeavesNothingToRun) {
  const struct {
    const char* fixture;
    const char* answer;
  } cases[] = {
      {"text_turn.sse", "pong"},
      {"tool_turn.sse", "pong"},  // the tool step does not end it
      // A prompt admitted during the first step gets a step of its own.
      {"steered_turn.sse", "pongpong"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    ReplayedOpenCode server({real_events(c.fixture)});
    HttpTurnRequest request{"say pong", false, k_replay_deadline, {}, nullptr, {}, {}};
    const HttpTurnResult result = run_http_turn(server.turn(), request);
    EXPECT_EQ(outcome_text(result), "completed");
    EXPECT_EQ(result.answer, c.answer);
  }
}

// The interrupted step fails on the stream before turn control has the
// server's answer to the interrupt: the turn waits for the redirection,
// submits it and ends on the redirected prompt's last step.
TEST(HttpTurnRealOpenCode, InterruptedStepWaitsForItsRedirection) {
  ReplayedOpenCode server(
      {real_events("interrupted_step.sse"), real_events("redirected_prompt.sse")});
  std::atomic<int> asked{0};
  std::atomic<bool> taken{false};
  HttpTurnRequest request{"say pong",
                          false,
                          k_replay_deadline,
                          [&]() -> std::optional<std::string> {
                            // Due only once the turn has seen its end and asked.
                            if (asked.load() == 0 || taken.exchange(true)) return std::nullopt;
                            return "second";
                          },
                          nullptr,
                          {},
                          [&] {
                            // Pending until the turn has asked and taken it.
                            if (taken.load()) return InterruptState::none;
                            ++asked;
                            return InterruptState::redirection_pending;
                          }};
  const HttpTurnResult result = run_http_turn(server.turn(), request);
  EXPECT_EQ(outcome_text(result), "completed");
  EXPECT_EQ(result.answer, "popong");
  EXPECT_GT(asked.load(), 0);
  std::size_t redirected = 0;
  for (const std::string& sent : server.requests()) {
    if (sent.find("{\"prompt\":{\"text\":\"second\"}}") != std::string::npos) ++redirected;
  }
  EXPECT_EQ(redirected, 1u);
}

// Interrupted before its first step, the real server sends nothing more for
// the turn: once the stream goes quiet, the served interrupt ends it.
TEST(HttpTurnRealOpenCode, InterruptBeforeAnyStepEndsTheTurn) {
  ReplayedOpenCode server({real_events("text_turn.sse", "session.next.step.started")});
  HttpTurnRequest request{"say pong",
                          false,
                          k_replay_deadline,
                          {},
                          nullptr,
                          {},
                          [] { return InterruptState::stopped; }};
  const HttpTurnResult result = run_http_turn(server.turn(), request);
  EXPECT_EQ(outcome_text(result), "completed");
  EXPECT_EQ(result.answer, std::nullopt);
}

}  // namespace
}  // namespace tallyforge::io::servers
