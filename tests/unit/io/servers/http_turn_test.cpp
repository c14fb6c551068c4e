/*
 * Drives control server turns from opening a session to the final result and compares the outcome,
 * the collected events, the warnings and the requests the server received. Three kinds of server
 * stand at the other end: a mock that follows a named script and writes a log, loopback stubs with
 * inline handlers, and a replay of recorded event streams. A test usually opens or builds an
 * `HttpTurn`, runs it with an `HttpTurnRequest`, and reads the log or request list once the turn
 * has returned. Where a test has to act in mid-turn, the turn runs on a second thread and the test
 * first waits for the prompt to show up in the log.
 */
#include "core/io/servers/http_turn.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "tests/patience.hpp"
#include "tests/unit/io/servers/loopback_server.hpp"
#include "tests/unit/io/servers/mock_server.hpp"
#include "tests/unit/temp_dir.hpp"

namespace tallyforge::io::servers {
namespace {

using test_support::MockControlServer;

// Opens the file afresh on each call, so a poll sees what the server has added since. A file that
// does not exist yet reads as an empty string, which lets `await_log` start before the first line
// is written.
std::string read_log(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The lines of a server log in sorted order: the turn's event subscription
// and its prompt go out at once, so the server may log either first.
std::multiset<std::string> lines_of(const std::string& text) {
  // A multiset keeps duplicates, so a request sent twice where one is expected still fails the
  // comparison.
  std::multiset<std::string> lines;
  std::istringstream in(text);
  // `getline` drops the line ends, and the newline that closes the text adds no empty last entry.
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

// Counts matches by searching again one character after the last hit, so overlapping ones count
// too: "aa" in "aaa" is found at 0 and at 1, giving 2.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Waits until the log holds `part` (the server wrote it on a request).
void await_log(const std::string& log, const std::string& part) {
  // The loop has no time limit of its own: it ends only when the text appears, so wait for
  // something the turn is bound to send.
  while (read_log(log).find(part) == std::string::npos) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Collects the warnings of one turn. The sink holds a pointer to this object, so it has to outlive
// the turn that uses it. The tests read `lines` without the lock, which works because they do so
// only after the turn has returned.
struct Warnings {
  std::mutex mutex;
  std::vector<std::string> lines;
  WarningSink sink() {
    return [this](std::string_view text) {
      std::lock_guard lock(mutex);
      // The view is copied into a string of its own, since the text behind it need not last beyond
      // the call.
      lines.emplace_back(text);
    };
  }
};

// Opens a new OpenCode session in "/w", with no client id and no model. Passing no model is why
// the prompts logged by these tests carry only `parts`; the stored session test passes one and
// gets a `model` member as well.
HttpTurn open_turn(const MockControlServer& server) {
  auto turn = open_control_session(false, ControlAddress::tcp(server.port()), "/w", false, "",
                                   std::nullopt);
  // The conditional reads the error only when there is no turn, because a successful result has no
  // error to read.
  EXPECT_TRUE(turn) << (turn ? "" : turn.error().message);
  return *turn;
}

// Folds kind and message into one string so that a single comparison checks both: a failed outcome
// with message "x" becomes "failed: x", and one without a message is the bare kind.
std::string outcome_text(const HttpTurnResult& result) {
  // Indexed by the numeric value of the outcome kind, so the names must stay in the order of the
  // enumerators; a new or moved kind needs the same change here.
  static constexpr const char* k_names[] = {"completed", "timed_out", "not_started", "failed",
                                            "cancelled"};
  return std::string(k_names[static_cast<int>(result.outcome.kind)]) +
         (result.outcome.message ? ": " + *result.outcome.message : "");
}

class HttpTurnTest : public ::testing::Test {
 protected:
  // Declared before `m_log`, whose initializer builds its path from this directory; members are
  // initialized in the order of declaration.
  test_support::TempDir m_dir{"tallyforge-http-turn"};
  std::string m_log = (m_dir / "control.log").string();
};

TEST_F(HttpTurnTest, CompletesWithItsAnswerAndAnswersThePermission) {
  MockControlServer server(m_log, "slow-turn");
  Warnings warnings;
  // The fields in order: prompt, restrictive flag, deadline, source of redirections, cancel flag,
  // warning sink and interrupt state, with the last one left empty. An empty deadline or a null
  // cancel flag means this turn has neither.
  HttpTurnRequest request{"do it", false, {}, {}, nullptr, warnings.sink(), {}, {}};
  const HttpTurnResult result = run_http_turn(open_turn(server), request);
  EXPECT_EQ(outcome_text(result), "completed");
  // The answer is the text of the part that belongs to `msg_answer_1`, the assistant message whose
  // parent is the prompt. The prompt's own part, with the text "prompt", is an event of the same
  // type and must not be taken for it.
  EXPECT_EQ(result.answer, "slow controlled answer");
  // The stream opens with a `session.idle` from before the prompt. The turn has to read past it
  // and end on the second idle, after the answer; ending on the first would leave a single line
  // here. Events are joined by newlines, with none after the last.
  EXPECT_EQ(result.events_text,
            "{\"type\":\"session.idle\",\"properties\":{}}\n"
            "{\"type\":\"message.part.updated\",\"properties\":{\"part\":{\"messageID\":"
            "\"msg_prompt_1\",\"text\":\"prompt\",\"type\":\"text\"}}}\n"
            "{\"type\":\"message.updated\",\"properties\":{\"info\":{\"id\":\"msg_answer_1\","
            "\"parentID\":\"msg_prompt_1\",\"role\":\"assistant\"}}}\n"
            "{\"type\":\"permission.asked\",\"properties\":{\"id\":\"per_1\",\"sessionID\":"
            "\"ses_mock\"}}\n"
            "{\"type\":\"message.part.updated\",\"properties\":{\"part\":{\"messageID\":"
            "\"msg_answer_1\",\"text\":\"slow controlled answer\",\"time\":{\"end\":2,"
            "\"start\":1},\"type\":\"text\"}}}\n"
            "{\"type\":\"session.idle\",\"properties\":{}}");
  EXPECT_TRUE(warnings.lines.empty());
  // With the restrictive flag false the permission is granted with "once"; the restrictive tool
  // turn further down expects "reject".
  EXPECT_EQ(lines_of(read_log(m_log)),
            lines_of("POST /session?directory=/w HTTP/1.1 {}\n"
                     "GET /event?directory=/w HTTP/1.1 \n"
                     "POST /session/ses_mock/prompt_async?directory=/w HTTP/1.1 "
                     "{\"parts\":[{\"text\":\"do it\",\"type\":\"text\"}]}\n"
                     "POST /permission/per_1/reply?directory=/w HTTP/1.1 {\"reply\":\"once\"}\n"
                     "PERMISSION_ANSWERED\n"));
}

TEST_F(HttpTurnTest, ScriptedFailures) {
  struct Case {
    const char* fault;
    std::string outcome;
  };
  // In these scripts the session opens normally and the trouble comes later, in the subscription,
  // the prompt or the stream. A server that answers with a refusal makes the turn "failed";
  // "not_started" is what a turn gets when it cannot connect at all.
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
    // A new server and a log named after the script for each case, so that no case finds lines of
    // the one before.
    MockControlServer server((m_dir / (std::string(c.fault) + ".log")).string(), c.fault);
    HttpTurnRequest request{"p", false, {}, {}, nullptr, [](std::string_view) {}, {}, {}};
    EXPECT_EQ(outcome_text(run_http_turn(open_turn(server), request)), c.outcome);
  }
}

// A prompt the server goes idle on without opening an answer never ran,
// whatever the server says about it afterwards.
TEST_F(HttpTurnTest, IdleWithoutAnAnswerFailsAsNeverRan) {
  // The script reports idle although no assistant message was opened for the prompt. Taking that
  // idle as a normal end would give "completed" with no answer.
  MockControlServer server(m_log, "idle-without-answer");
  HttpTurnRequest request{"p", false, {}, {}, nullptr, [](std::string_view) {}, {}, {}};
  const HttpTurnResult result = run_http_turn(open_turn(server), request);
  EXPECT_EQ(outcome_text(result),
            "failed: the control server went idle without taking the prompt to the model");
  // `never_ran` marks a prompt that did not get to the model, which the outcome kind alone does
  // not say. No redirection was submitted here, so none can be lost.
  EXPECT_TRUE(result.never_ran);
  EXPECT_FALSE(result.redirection_lost);
  EXPECT_FALSE(result.answer);
}

TEST_F(HttpTurnTest, ForeignPermissionGetsNoAnswerAndOneWarning) {
  MockControlServer server(m_log, "foreign-permission");
  Warnings warnings;
  HttpTurnRequest request{"p", false, {}, {}, nullptr, warnings.sink(), {}, {}};
  const HttpTurnResult result = run_http_turn(open_turn(server), request);
  // A request that names another session neither fails nor ends the turn; it is passed over and
  // the turn goes on to its own idle.
  EXPECT_EQ(outcome_text(result), "completed");
  // Comparing the whole vector checks the number of warnings as well as the text.
  EXPECT_EQ(warnings.lines, std::vector<std::string>{
                                "ignored a permission request for another session (ses_intruder)"});
  EXPECT_EQ(read_log(m_log).find("PERMISSION_ANSWERED"), std::string::npos);
}

// The test plays turn control: it waits for the first prompt, makes the redirection available,
// sends the interrupt itself and then expects the running turn to submit "second" and return that
// prompt's answer.
TEST_F(HttpTurnTest, RedirectionContinuesTheTurnAfterTheInterrupt) {
  MockControlServer server(m_log, "redirected-turn");
  const HttpTurn turn = open_turn(server);
  std::atomic<bool> due{false};
  std::atomic<int> taken{0};
  HttpTurnRequest request{"first",
                          false,
                          {},
                          [&]() -> std::optional<std::string> {
                            // The order of the two conditions matters: until `due` is set,
                            // `fetch_add` is not evaluated and `taken` stays 0. The first call
                            // after that reads 0 and hands out "second"; later calls read 1 or
                            // more and get nothing.
                            if (due.load() && taken.fetch_add(1) == 0) return "second";
                            return std::nullopt;
                          },
                          nullptr,
                          [](std::string_view) {},
                          {},
                          {}};
  // The turn and the request are captured by reference, so both must live until `get()` has
  // returned.
  auto running = std::async(std::launch::async, [&] { return run_http_turn(turn, request); });
  // The interrupt must hit a turn whose first prompt has arrived; sent earlier, it would have
  // nothing to stop.
  await_log(m_log, "/prompt_async?directory=/w HTTP/1.1 {\"parts\":[{\"text\":\"first\"");
  // Set before the interrupt goes out, so the redirection is already there when the turn sees the
  // stopped prompt go idle. In the reverse order the turn could reach its end and find nothing to
  // continue with.
  due.store(true);
  const auto interrupted =
      http_request(turn.server, domain::servers::interrupt_request_http(turn.ids));
  ASSERT_TRUE(interrupted);
  EXPECT_EQ(interrupted->status, 200);
  const HttpTurnResult result = running.get();
  EXPECT_EQ(outcome_text(result), "completed");
  EXPECT_EQ(result.answer, "redirected");
  EXPECT_NE(read_log(m_log).find("{\"parts\":[{\"text\":\"second\",\"type\":\"text\"}]}"),
            std::string::npos);
}

// The default script does not finish the turn by itself, so the deadline has to. The 1500 ms
// appear as "1s" in the message because the limit is given in whole seconds, rounded down.
TEST_F(HttpTurnTest, DeadlineInterruptsOnce) {
  MockControlServer server(m_log);
  HttpTurnRequest request{
      "p", false, std::chrono::milliseconds(1500), {}, nullptr, [](std::string_view) {}, {}, {}};
  const HttpTurnResult result = run_http_turn(open_turn(server), request);
  EXPECT_EQ(
      outcome_text(result),
      "timed_out: the harness turn exceeded its 1s deadline and was terminated by tallyforge");
  // The turn itself sends the interrupt when its deadline passes, and must not repeat it while it
  // winds up.
  EXPECT_EQ(count_of(read_log(m_log), "/abort?directory=/w HTTP/1.1"), 1u);
  EXPECT_EQ(server.wait_exit(), 0);
}

TEST_F(HttpTurnTest, CancellationEndsTheTurnWithOneInterrupt) {
  MockControlServer server(m_log);
  const HttpTurn turn = open_turn(server);
  std::atomic<bool> cancel{false};
  HttpTurnRequest request{"p", false, {}, {}, &cancel, [](std::string_view) {}, {}, {}};
  auto running = std::async(std::launch::async, [&] { return run_http_turn(turn, request); });
  // Cancelling only after the prompt was logged makes sure that there is a running turn to
  // interrupt; the single abort expected below depends on it.
  await_log(m_log, "/prompt_async?directory=/w HTTP/1.1");
  cancel.store(true);
  const HttpTurnResult result = running.get();
  EXPECT_EQ(outcome_text(result), "cancelled");
  EXPECT_LT(result.duration_ms, 30000u);  // generous: the loop looks every 2 s
  EXPECT_EQ(count_of(read_log(m_log), "/abort?directory=/w HTTP/1.1"), 1u);
}

TEST_F(HttpTurnTest, SubscriptionFailureIsNotStarted) {
  // Built by hand rather than through `open_control_session`, so that the first connection is the
  // turn's own event subscription. The socket path lies in the fresh temporary directory and
  // nothing creates it, hence the "No such file" error.
  const HttpTurn turn{ControlTarget{ControlAddress::unix_socket((m_dir / "none.sock").string())},
                      domain::servers::OpenCodeIds{"ses_1", "/w", std::nullopt}};
  HttpTurnRequest request{"p", false, {}, {}, nullptr, [](std::string_view) {}, {}, {}};
  const HttpTurnResult result = run_http_turn(turn, request);
  EXPECT_EQ(outcome_text(result),
            "not_started: could not follow the control server's events: No such file or "
            "directory (os error 2)");
  // A turn that did not start reports no running time, not even what the failed attempt took.
  EXPECT_EQ(result.duration_ms, 0u);
}

// A stored OpenCode session is looked up and gone on in, never opened
// anew, and every prompt names the model.
TEST_F(HttpTurnTest, StoredSessionIsLookedUpRatherThanOpened) {
  MockControlServer server(m_log, "slow-turn");
  // The stored id as last argument turns opening into a lookup. `ProviderModel` takes the provider
  // first and the model second: "loop" and "fake" come out as `providerID` and `modelID` in the
  // logged prompt.
  auto turn = open_control_session(false, ControlAddress::tcp(server.port()), "/w", false, "",
                                   domain::servers::ProviderModel{"loop", "fake"}, "ses_mock");
  ASSERT_TRUE(turn) << turn.error().message;
  EXPECT_EQ(domain::servers::session_id_of(turn->ids), "ses_mock");
  HttpTurnRequest request{"again", false, {}, {}, nullptr, [](std::string_view) {}, {}, {}};
  const HttpTurnResult result = run_http_turn(*turn, request);
  EXPECT_EQ(outcome_text(result), "completed");
  EXPECT_EQ(result.answer, "slow controlled answer");
  const std::string log = read_log(m_log);
  // `lines_of` forgets the order, so this separate check pins the lookup as the very first
  // request. The full comparison after it shows that no `POST /session` was sent.
  EXPECT_TRUE(log.starts_with("GET /session/ses_mock?directory=/w HTTP/1.1 \n")) << log;
  EXPECT_EQ(lines_of(log),
            lines_of("GET /session/ses_mock?directory=/w HTTP/1.1 \n"
                     "GET /event?directory=/w HTTP/1.1 \n"
                     "POST /session/ses_mock/prompt_async?directory=/w HTTP/1.1 "
                     "{\"model\":{\"modelID\":\"fake\",\"providerID\":\"loop\"},"
                     "\"parts\":[{\"text\":\"again\",\"type\":\"text\"}]}\n"
                     "POST /permission/per_1/reply?directory=/w HTTP/1.1 {\"reply\":\"once\"}\n"
                     "PERMISSION_ANSWERED\n"));
}

// A stored session the server does not know, or whose id cannot go into a
// path, fails before any turn; only the first is asked about.
TEST(HttpTurnSession, StoredSessionThatCannotBeContinuedFailsBeforeTheTurn) {
  // Declared before the server because the handler refers to it. The expected error of the first
  // case repeats this body, so the server's own explanation has to reach the caller unchanged.
  const std::string not_found =
      R"({"name":"NotFoundError","data":{"message":"Session not found: ses_gone"}})";
  test_support::LoopbackServer server([&](int fd, const std::string&) {
    test_support::send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: " +
                                   std::to_string(not_found.size()) + "\r\n\r\n" + not_found);
  });
  // The second id fails on its slash: put into the path, "a/b" would add a segment and address
  // something other than a session.
  const struct {
    const char* stored;
    std::string error;
  } cases[] = {
      {"ses_gone",
       "could not find the stored session (GET /session/ses_gone?directory=/w answered "
       "404): " +
           not_found},
      {"a/b",
       "the stored session cannot be continued: `a/b` carries characters no id may put in a "
       "path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    auto turn = open_control_session(false, server.address(), "/w", false, "", std::nullopt,
                                     std::string(c.stored));
    ASSERT_FALSE(turn);
    EXPECT_EQ(turn.error().message, c.error);
  }
  const std::vector<std::string> requests = server.requests();
  // Two cases ran but one request arrived: "ses_gone" was asked about, while "a/b" was turned down
  // before anything was sent.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with("GET /session/ses_gone?directory=/w HTTP/1.1\r\n"));
}

// Two turns at once on one server: the mock's own session and another one.
// Each follows its own event stream; the permission request names the
// mock's session, so only that turn answers it and the other one warns.
TEST_F(HttpTurnTest, TwoSessionsOnOneServerAnswerOnlyTheirOwnPermission) {
  MockControlServer server(m_log, "slow-turn");
  const HttpTurn own = open_turn(server);
  // Shares the address of the first turn and differs only in the session id. No opening request is
  // made for it; the mock accepts prompts for "ses_other" as it stands.
  const HttpTurn other{own.server, domain::servers::OpenCodeIds{"ses_other", "/w", std::nullopt}};
  Warnings own_warnings;
  Warnings other_warnings;
  HttpTurnRequest own_request{"mine", false, {}, {}, nullptr, own_warnings.sink(), {}, {}};
  HttpTurnRequest other_request{"theirs", false, {}, {}, nullptr, other_warnings.sink(), {}, {}};
  // Both turns must be under way together, each with its own request and warning sink, so that a
  // mix-up between them shows in the results.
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
  // The prompt text is tied to the session in the path: "mine" must go to `ses_mock` and "theirs"
  // to `ses_other`, once each.
  EXPECT_EQ(count_of(log,
                     "POST /session/ses_mock/prompt_async?directory=/w HTTP/1.1 "
                     "{\"parts\":[{\"text\":\"mine\",\"type\":\"text\"}]}"),
            1u);
  EXPECT_EQ(count_of(log,
                     "POST /session/ses_other/prompt_async?directory=/w HTTP/1.1 "
                     "{\"parts\":[{\"text\":\"theirs\",\"type\":\"text\"}]}"),
            1u);
  EXPECT_EQ(count_of(log, "GET /event?directory=/w HTTP/1.1"), 2u);
}

TEST_F(HttpTurnTest, AwaitControlServerTellsReadyExitedAndSilentApart) {
  const auto text = [](const Readiness& readiness) {
    // As with the outcome names, the position in this array is the numeric value of the readiness
    // kind, so both must keep the same order.
    static constexpr const char* k_names[] = {"ready", "exited", "not_answering"};
    return std::string(k_names[static_cast<int>(readiness.kind)]) +
           (readiness.message.empty() ? "" : ": " + readiness.message);
  };
  const auto nowhere = ControlAddress::unix_socket((m_dir / "none.sock").string());
  const std::string no_socket = "No such file or directory (os error 2)";
  {
    MockControlServer server(m_log);
    int calls = 0;
    // True on every call; the increment is there to count how often the wait asks whether the
    // server still lives.
    auto alive = [&] { return ++calls > 0; };
    EXPECT_EQ(text(await_control_server(false, ControlAddress::tcp(server.port()),
                                        test_support::patience(), alive)),
              "ready");
    EXPECT_EQ(calls, 2);  // before the probe and again after its answer
    EXPECT_EQ(read_log(m_log), "GET /api/app HTTP/1.1 \n");
  }
  {
    SCOPED_TRACE("gone before the first probe");
    // The first liveness check already says no, so nothing is probed and there is no connection
    // error to report; the message says instead that no connection was accepted.
    EXPECT_EQ(
        text(await_control_server(false, nowhere, test_support::patience(), [] { return false; })),
        "exited: the control server exited before it answered: it never accepted a "
        "connection");
  }
  {
    SCOPED_TRACE("gone after a failed probe");
    int calls = 0;
    // True on the first call and false from the second on: the check before the probe passes, the
    // probe fails, and the check after it finds the server gone. The message can therefore name
    // the error of that probe.
    auto alive = [&] { return ++calls == 1; };
    EXPECT_EQ(text(await_control_server(false, nowhere, test_support::patience(), alive)),
              "exited: the control server exited before it answered: " + no_socket);
  }
  {
    SCOPED_TRACE("something else answers");
    // Listens at the expected address while `alive` reports the server gone after the first check.
    // An answer alone must not count as ready: the liveness check after it decides, and the result
    // blames the other listener.
    test_support::LoopbackServer impostor(
        [](int fd, const std::string&) {
          test_support::send_all(fd, "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n");
        },
        (m_dir / "impostor.sock").string());
    int calls = 0;
    auto alive = [&] { return ++calls == 1; };
    EXPECT_EQ(text(await_control_server(true, impostor.address(), test_support::patience(), alive)),
              "exited: the control server exited before it answered: something else answered at "
              "its address");
    // Any status counts as an answer; the Crush probe asks for its own path.
    ASSERT_EQ(impostor.requests().size(), 1u);
    EXPECT_TRUE(impostor.requests()[0].starts_with("GET /v1/health HTTP/1.1\r\n"));
  }
  {
    SCOPED_TRACE("never answers");
    // The server stays alive but the socket never appears, so the wait uses up its full second and
    // reports the last connection error with the limit.
    EXPECT_EQ(
        text(await_control_server(false, nowhere, std::chrono::seconds(1), [] { return true; })),
        "not_answering: the control server did not answer within 1s: " + no_socket);
  }
}

TEST(HttpTurnSession, ClientIdIsAStableUuidShape) {
  // The id is derived from the name alone: the same name gives the same id again, and another name
  // a different one.
  const std::string id = make_session_uuid("crush");
  EXPECT_EQ(id, make_session_uuid("crush"));
  EXPECT_NE(id, make_session_uuid("opencode"));
  ASSERT_EQ(id.size(), 36u);
  // In the 8-4-4-4-12 layout, index 14 starts the third group (8 + 1 + 4 + 1) and holds the UUID
  // version; index 19 starts the fourth and holds the variant.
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
  // Whatever does not name "ws_a" counts as "ws_b", so this is used only on requests whose path
  // holds a workspace.
  const auto workspace_of = [](const std::string& request) {
    return request.find("/v1/workspaces/ws_a") != std::string::npos ? "ws_a" : "ws_b";
  };
  // Created after the mutex, the condition and the map, which its handlers use by reference, and
  // so destroyed before them.
  test_support::LoopbackServer stub(
      [&](int fd, const std::string& request) {
        const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
        // The space after the path limits this branch to creating a workspace; requests below one,
        // such as "/v1/workspaces/ws_a/...", fall through to the others.
        if (request.starts_with("POST /v1/workspaces ")) {
          const std::string body = request.find("\"path\":\"/a\"") != std::string::npos
                                       ? "{\"id\":\"ws_a\"}"
                                       : "{\"id\":\"ws_b\"}";
          test_support::send_all(
              fd, ok + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        } else if (request.find("/sessions?") != std::string::npos) {
          // Both workspaces get the same session id, so only the workspace in the path can keep
          // the two turns apart.
          test_support::send_all(fd, ok + "Content-Length: 14\r\n\r\n{\"id\":\"ses-1\"}");
        } else if (request.find("/agent?") != std::string::npos) {
          {
            std::lock_guard lock(mutex);
            ++prompts[workspace_of(request)];
          }
          // Both event streams may be waiting on this one condition, so both are woken and each
          // checks the count of its own workspace.
          changed.notify_all();
          test_support::send_all(fd, ok + "Content-Length: 2\r\n\r\n{}");
        } else if (request.find("/events?") != std::string::npos) {
          const std::string workspace = workspace_of(request);
          // No length is declared: the body of an event stream runs on until the connection
          // closes.
          test_support::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n");
          std::unique_lock lock(mutex);
          // Works in either order of arrival: if the prompt came before the subscription, the
          // count is already above 0 and there is no wait. If not, this handler blocks while the
          // prompt is served on another connection, which needs the lock that the wait releases.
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
  // One request object serves both turns. This works because it holds no state of a turn: no
  // callbacks but an empty sink, and no cancel flag.
  HttpTurnRequest request{"p", true, {}, {}, nullptr, [](std::string_view) {}, {}, {}};
  auto result_a = std::async(std::launch::async, [&] { return run_http_turn(*turn_a, request); });
  auto result_b = std::async(std::launch::async, [&] { return run_http_turn(*turn_b, request); });
  const HttpTurnResult a = result_a.get();
  const HttpTurnResult b = result_b.get();
  EXPECT_EQ(outcome_text(a), "completed");
  EXPECT_EQ(outcome_text(b), "completed");
  // The "w" value names the workspace whose stream delivered the event, so an event that strayed
  // into the other turn would show here.
  EXPECT_EQ(a.events_text,
            "{\"type\":\"message\",\"payload\":{\"payload\":{\"w\":\"ws_a\"}}}\n"
            "{\"type\":\"run_complete\"}");
  EXPECT_EQ(b.events_text,
            "{\"type\":\"message\",\"payload\":{\"payload\":{\"w\":\"ws_b\"}}}\n"
            "{\"type\":\"run_complete\"}");
  EXPECT_FALSE(a.answer);
  // Only the non-restrictive workspace asked to skip permissions.
  std::size_t skips = 0;
  // "/a" was opened with the restrictive flag and "/b" without it, so one skip request in total is
  // expected.
  for (const auto& seen : stub.requests()) {
    if (seen.find("/permissions/skip?client_id=" + client_id) != std::string::npos) ++skips;
  }
  EXPECT_EQ(skips, 1u);
}

// OpenCode 1.19.5's own server, replayed: session "ses_real" of project
// "/w"; prompts are answered 204, interrupts and permission answers 200;
// the event stream sends `parts[n]` (what the real server sent on /event,
// from tests/fixtures) once n + 1 prompts have arrived, then stays open
// until the turn lets go of it; or, `close_at_next_prompt`, closes once one
// more prompt has arrived.
class ReplayedOpenCode {
 public:
  // Starting the server is the last step of construction, since its handler calls `answer`, which
  // uses the parts, the counters and the mutex.
  explicit ReplayedOpenCode(std::vector<std::string> parts, bool close_at_next_prompt = false)
      : m_parts(std::move(parts)),
        m_close_at_next_prompt(close_at_next_prompt),
        m_server([this](int fd, const std::string& request) { answer(fd, request); }) {}

  ~ReplayedOpenCode() {
    {
      // Set under the mutex so that a handler between testing its condition and going to sleep
      // cannot miss it. Without this wake-up, a handler waiting for a prompt that never comes
      // would stay blocked.
      std::lock_guard lock(m_mutex);
      m_stopping = true;
    }
    m_changed.notify_all();
  }

  // Names the session directly and opens nothing, so `requests()` lists only what the turn itself
  // sent.
  HttpTurn turn() const {
    return HttpTurn{ControlTarget{m_server.address()},
                    domain::servers::OpenCodeIds{"ses_real", "/w", std::nullopt}};
  }

  std::vector<std::string> requests() { return m_server.requests(); }

 private:
  void answer(int fd, const std::string& request) {
    if (request.starts_with("POST /session/ses_real/prompt_async?directory=/w ")) {
      {
        std::lock_guard lock(m_mutex);
        // Counted before the 204 goes out, so the events for a prompt may reach the turn ahead of
        // the reply to it.
        ++m_prompts;
      }
      m_changed.notify_all();
      test_support::send_all(fd, "HTTP/1.1 204 No Content\r\n\r\n");
    } else if (request.starts_with("POST /session/ses_real/abort?directory=/w ") ||
               request.starts_with("POST /permission/")) {
      test_support::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ntrue");
    } else if (request.starts_with("GET /event?directory=/w ")) {
      test_support::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n");
      // Releases one part per prompt. With `m_sent` at 0 the first part waits for `m_prompts` to
      // reach 1; once it is sent, `m_sent` is 1 and the second part waits for a second prompt. The
      // counters belong to the server and not to a stream, so one instance serves one turn.
      for (const std::string& part : m_parts) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_stopping || m_prompts > m_sent; });
        if (m_stopping) return;
        // The lock is let go while sending, because the prompt handler needs it to count and a
        // slow reader would hold it up.
        lock.unlock();
        test_support::send_all(fd, part);
        lock.lock();
        ++m_sent;
      }
      if (m_close_at_next_prompt) {
        std::unique_lock lock(m_mutex);
        // By now `m_sent` equals the number of parts: with one part, the wait ends at the second
        // prompt, and returning closes the stream with no event sent for that prompt.
        m_changed.wait(lock, [&] { return m_stopping || m_prompts > m_sent; });
        return;
      }
      char byte = 0;
      // Blocks until the turn closes its side, when `recv` gives 0, or the connection fails with a
      // negative value. Returning earlier would end the stream under a turn that is still reading.
      while (::recv(fd, &byte, 1, 0) > 0) {
      }
    }
  }

  std::vector<std::string> m_parts;
  bool m_close_at_next_prompt = false;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  // `m_prompts`, `m_sent` and `m_stopping` are shared between the handler threads and are read and
  // changed only under `m_mutex`.
  std::size_t m_prompts = 0;
  std::size_t m_sent = 0;
  bool m_stopping = false;
  test_support::LoopbackServer m_server;  // last: its handlers use the members above
};

// A fixture of real events.
std::string real_events(const std::string& name) {
  // The path starts at the source directory, so the test does not depend on where it is run. A
  // missing fixture reads as empty text and is reported by name below.
  const std::string text = read_log(std::string(TALLYFORGE_SOURCE_DIR) +
                                    "/tests/fixtures/servers/opencode_events/" + name);
  EXPECT_FALSE(text.empty()) << name;
  return text;
}

// A patience: a replayed turn ends as soon as its events are read, and a
// turn that misses its end shows as timed_out here rather than hanging.
const auto k_replay_deadline = test_support::patience();

TEST(HttpTurnRealOpenCode, TurnsEndWhenTheSessionGoesIdle) {
  for (const char* fixture : {"text_turn.sse", "tool_turn.sse"}) {
    SCOPED_TRACE(fixture);
    // A new server per fixture, since the counters of the last one already stand past its only
    // part.
    ReplayedOpenCode server({real_events(fixture)});
    HttpTurnRequest request{"say pong", false, k_replay_deadline, {}, nullptr, {}, {}, {}};
    const HttpTurnResult result = run_http_turn(server.turn(), request);
    EXPECT_EQ(outcome_text(result), "completed");
    EXPECT_EQ(result.answer, "pong");
  }
  // The tool turn's permission request was answered.
  ReplayedOpenCode server({real_events("tool_turn.sse")});
  // Restrictive this time, so the permission request must be answered with "reject"; the turn
  // still completes.
  HttpTurnRequest request{"run echo", true, k_replay_deadline, {}, nullptr, {}, {}, {}};
  EXPECT_EQ(outcome_text(run_http_turn(server.turn(), request)), "completed");
  std::size_t rejected = 0;
  for (const std::string& sent : server.requests()) {
    if (sent.starts_with("POST /permission/per_2844fc67c001iSiKrCrlLzHrzR/reply?directory=/w ") &&
        sent.ends_with("{\"reply\":\"reject\"}")) {
      ++rejected;
    }
  }
  EXPECT_EQ(rejected, 1u);
}

// Turn control's side of an interrupted replay: the redirection "second" is
// on its way until the turn has seen its end and asked, then due, and taken
// once.
struct ReplayedRedirection {
  // Filled in by the callbacks of `request()`, which hold a pointer to this object: it must
  // outlive the turn, and it serves one turn only because `taken` is not reset.
  std::atomic<int> asked{0};
  std::atomic<bool> taken{false};

  HttpTurnRequest request() {
    return HttpTurnRequest{"say pong slowly",
                           false,
                           k_replay_deadline,
                           [this]() -> std::optional<std::string> {
                             // While `asked` is 0 the test stops there and leaves `taken` alone.
                             // Afterwards `exchange` returns false once, which hands out "second",
                             // and true from then on, which gives nothing.
                             if (asked.load() == 0 || taken.exchange(true)) return std::nullopt;
                             return "second";
                           },
                           nullptr,
                           {},
                           [this] {
                             // Reports the redirection as pending until it has been taken, which
                             // keeps the turn from ending on the stopped prompt's idle. Once taken
                             // it reports none, so the next idle of its own prompt can end the
                             // turn.
                             if (taken.load()) return InterruptState::none;
                             ++asked;
                             return InterruptState::redirection_pending;
                           },
                           {}};
  }
};

// The interrupted turn goes idle (twice) before turn control has the
// server's answer to the interrupt: the turn waits for the redirection,
// submits it, lets the stopped turn's second idle pass and ends on the
// redirected prompt's own idle.
TEST(HttpTurnRealOpenCode, InterruptedTurnWaitsForItsRedirection) {
  // The second recording is held back until the second prompt arrives, so the turn finishes only
  // if it really submits the redirection.
  ReplayedOpenCode server(
      {real_events("interrupted_turn.sse"), real_events("redirected_prompt.sse")});
  ReplayedRedirection redirection;
  const HttpTurnResult result = run_http_turn(server.turn(), redirection.request());
  EXPECT_EQ(outcome_text(result), "completed");
  EXPECT_EQ(result.answer, "pong");
  EXPECT_FALSE(result.redirection_lost);
  // Shows that the turn reached the stopped prompt's end and asked about the interrupt, rather
  // than getting the redirection some other way.
  EXPECT_GT(redirection.asked.load(), 0);
  std::size_t redirected = 0;
  for (const std::string& sent : server.requests()) {
    if (sent.ends_with("{\"parts\":[{\"text\":\"second\",\"type\":\"text\"}]}")) ++redirected;
  }
  EXPECT_EQ(redirected, 1u);
}

// OpenCode opens a redirected prompt's answer message seconds before the
// model's first words: turn control hears that the model is at work on the
// redirection (and sends an interrupt it held back) only at those words.
// Replayed whole and cut off between the opening and the words.
TEST(HttpTurnRealOpenCode, RedirectedPromptReachesTheModelAtItsFirstWords) {
  const std::string redirected = real_events("redirected_prompt.sse");
  // Finds an event by its id and then goes back to the "data:" that starts it, so the cut falls
  // between two events and not inside one.
  const std::size_t words = redirected.rfind("data:", redirected.find("evt_284500752001"));
  const std::size_t idle = redirected.rfind("data:", redirected.find("evt_2845008ab001"));
  ASSERT_NE(words, std::string::npos);
  ASSERT_NE(idle, std::string::npos);
  const struct {
    std::string name;
    std::string events;
    int reached;  // the interrupted prompt's and, once it spoke, the redirection's
  } cases[] = {
      {"whole", redirected, 2},
      {"no words", redirected.substr(0, words) + redirected.substr(idle), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Server and redirection are made anew for each case, because the counters and the `taken`
    // flag are used up by one turn.
    ReplayedOpenCode server({real_events("interrupted_turn.sse"), c.events});
    ReplayedRedirection redirection;
    HttpTurnRequest request = redirection.request();
    int reached = 0;
    request.model_reached = [&reached] {
      ++reached;
      return false;
    };
    EXPECT_EQ(outcome_text(run_http_turn(server.turn(), request)), "completed");
    EXPECT_EQ(reached, c.reached);
  }
}

// The event stream closes once the redirection went out as the next
// prompt, before the server took it up: the redirection is lost.
TEST(HttpTurnRealOpenCode, StreamClosingBeforeTheRedirectionIsTakenUpLosesIt) {
  // With one part and `true`, the stream outlasts the interrupted turn's events and closes when
  // the second prompt, the redirection, arrives.
  ReplayedOpenCode server({real_events("interrupted_turn.sse")}, true);
  ReplayedRedirection redirection;
  const HttpTurnResult result = run_http_turn(server.turn(), redirection.request());
  EXPECT_EQ(outcome_text(result),
            "failed: the control server closed the event stream before the turn ended");
  // The message is the same as for a stream that closes in a plain turn; this flag is what tells
  // the caller that the submitted redirection was not taken up.
  EXPECT_TRUE(result.redirection_lost);
}

// A bare interrupt: the stopped turn's idle ends it, with nothing to show.
TEST(HttpTurnRealOpenCode, InterruptWithoutRedirectionEndsOnTheStoppedTurnsIdle) {
  ReplayedOpenCode server({real_events("interrupted_turn.sse")});
  HttpTurnRequest request{"say pong slowly",
                          false,
                          k_replay_deadline,
                          {},
                          nullptr,
                          {},
                          [] { return InterruptState::stopped; },
                          {}};
  const HttpTurnResult result = run_http_turn(server.turn(), request);
  // An interrupted turn still counts as completed; the missing answer is what sets it apart from
  // one that ran to its end.
  EXPECT_EQ(outcome_text(result), "completed");
  EXPECT_EQ(result.answer, std::nullopt);
}

}  // namespace
}  // namespace tallyforge::io::servers
