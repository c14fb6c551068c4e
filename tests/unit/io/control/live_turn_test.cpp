#include "core/io/control/live_turn.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "core/io/control/interrupt_delivery.hpp"
#include "tests/patience.hpp"
#include "tests/unit/io/servers/loopback_server.hpp"

namespace tallyforge::io::control {
namespace {

using domain::ControlOutcome;
using domain::RefusalReason;
using domain::RequestWire;

constexpr std::string_view k_live_result = R"({"type":"result","subtype":"success"})";

// What a sink saw, shared with the test after the live turn took the sink.
struct LiveSinkLog {
  std::mutex mutex;
  std::vector<std::string> writes;
  bool fail = false;
  bool closed = false;
};

class LiveRecordingSink final : public TurnSink {
 public:
  explicit LiveRecordingSink(std::shared_ptr<LiveSinkLog> log) : m_log(std::move(log)) {}
  ~LiveRecordingSink() override {
    std::lock_guard lock(m_log->mutex);
    m_log->closed = true;
  }
  std::expected<void, TurnWriteError> write(std::string_view bytes) override {
    std::lock_guard lock(m_log->mutex);
    if (m_log->fail)
      return std::unexpected(TurnWriteError{TurnWriteError::Kind::other, "Broken pipe"});
    m_log->writes.emplace_back(bytes);
    return {};
  }
  std::expected<void, TurnWriteError> flush() override { return {}; }

 private:
  std::shared_ptr<LiveSinkLog> m_log;
};

// A live turn whose warnings are collected, with a recording sink attached
// to a stdin turn.
struct LiveStdinTurn {
  std::vector<std::string> warnings;
  std::shared_ptr<LiveTurn> live =
      new_live_turn(domain::ControlMechanism::claude_control_request,
                    [this](std::string_view text) { warnings.emplace_back(text); });
  std::shared_ptr<LiveSinkLog> sink = std::make_shared<LiveSinkLog>();

  LiveStdinTurn() {
    live->begin_stdin_turn();
    live->attach_stdin_writer(std::make_unique<LiveRecordingSink>(sink));
  }
  std::vector<std::string> writes() {
    std::lock_guard lock(sink->mutex);
    return sink->writes;
  }
};

std::string live_interrupt_frame(int n) {
  return "{\"request\":{\"subtype\":\"interrupt\"},\"request_id\":\"tf-control-" +
         std::to_string(n) + "\",\"type\":\"control_request\"}\n";
}

std::string live_user_frame(const std::string& text) {
  return "{\"message\":{\"content\":[{\"text\":\"" + text +
         "\",\"type\":\"text\"}],\"role\":\"user\"},\"type\":\"user\"}\n";
}

TEST(LiveTurn, NeverBegun) {
  std::shared_ptr<LiveTurn> live = new_live_turn(domain::ControlMechanism::acp_cancel);
  EXPECT_TRUE(live->opening_frames("hi").empty());
  EXPECT_TRUE(live->feed_harness_line(k_live_result));
  EXPECT_TRUE(live->feed_harness_line("anything"));
  EXPECT_EQ(live->turn_protocol_kind(), domain::ControlMechanism::acp_cancel);
  EXPECT_TRUE(live->interrupt_log().empty());
  const ControlOutcome refused = deliver_interrupt(*live, RequestWire{.input = "x"});
  EXPECT_EQ(refused, ControlOutcome::refuse("the run is alive but no turn is in flight",
                                            RefusalReason::no_active_turn));
  ASSERT_EQ(live->interrupt_log().size(), 1u);
  EXPECT_EQ(live->interrupt_log()[0].reason, RefusalReason::no_active_turn);
  EXPECT_FALSE(live->interrupt_log()[0].at.empty());
}

TEST(LiveTurn, StdinOpeningFrameAndPlainResultEndsTheTurn) {
  LiveStdinTurn turn;
  EXPECT_EQ(turn.live->opening_frames("go"), std::vector<std::string>{live_user_frame("go")});
  EXPECT_FALSE(turn.live->feed_harness_line(R"({"type":"assistant"})"));
  EXPECT_TRUE(turn.live->feed_harness_line(k_live_result));
  EXPECT_TRUE(turn.writes().empty());
}

// While a redirection waits to be sent as the next prompt, a further
// interrupt is refused, with or without one of its own, and nothing goes to
// the harness; so it is once the redirection went out until the harness
// prints a line of the model's in the redirected turn (its opening lines
// come before the model is asked), which then stops as any other.
TEST(LiveTurn, InterruptsAreRefusedWhileARedirectionWaitsToBeSent) {
  const ControlOutcome waiting = ControlOutcome::refuse(
      "an earlier redirection has not started yet; interrupt again once it runs",
      RefusalReason::no_active_turn);
  LiveStdinTurn turn;
  EXPECT_EQ(deliver_interrupt(*turn.live, RequestWire{.input = "do X"}),
            ControlOutcome::serve(domain::ControlMechanism::claude_control_request, true));
  EXPECT_EQ(deliver_interrupt(*turn.live, RequestWire{.input = "do Y"}), waiting);
  EXPECT_EQ(deliver_interrupt(*turn.live, RequestWire{}), waiting);
  EXPECT_EQ(turn.writes(), std::vector<std::string>{live_interrupt_frame(1)});
  EXPECT_FALSE(turn.live->feed_harness_line(k_live_result));
  EXPECT_EQ(turn.writes().back(), live_user_frame("do X"));
  EXPECT_EQ(deliver_interrupt(*turn.live, RequestWire{}), waiting);
  for (const std::string_view line :
       {R"({"type":"control_response"})", R"({"type":"system","subtype":"init"})"}) {
    EXPECT_FALSE(turn.live->feed_harness_line(line));
    EXPECT_EQ(deliver_interrupt(*turn.live, RequestWire{}), waiting);
  }
  EXPECT_FALSE(turn.live->feed_harness_line(R"({"type":"assistant"})"));
  EXPECT_EQ(deliver_interrupt(*turn.live, RequestWire{}),
            ControlOutcome::serve(domain::ControlMechanism::claude_control_request, false));
  EXPECT_EQ(turn.writes().back(), live_interrupt_frame(2));
  EXPECT_TRUE(turn.live->feed_harness_line(k_live_result));
  EXPECT_FALSE(turn.live->redirection_never_carried());
  turn.live->end_turn();
  EXPECT_TRUE(turn.warnings.empty());
  const std::vector<InterruptRecord> log = turn.live->interrupt_log();
  ASSERT_EQ(log.size(), 7u);
  EXPECT_TRUE(log[0].served && log[0].redirected);
  for (std::size_t n = 1; n < 6; ++n) EXPECT_EQ(log[n].reason, RefusalReason::no_active_turn);
  EXPECT_TRUE(log[6].served && !log[6].redirected);
}

// The same rule for a dialogue: its queued prompt is the waiting redirection,
// and once sent, it waits until the agent shows the model at work on it
// (not the usage or command updates it sends as it takes a prompt up).
TEST(LiveTurn, DialogueRefusesAnInterruptWhileItsPromptIsQueued) {
  std::shared_ptr<LiveTurn> live = new_live_turn(domain::ControlMechanism::acp_cancel);
  domain::DialogueSetup setup;
  setup.prompt = "first";
  live->begin_dialogue_turn(*domain::new_dialogue(domain::ControlMechanism::acp_cancel, setup));
  live->attach_stdin_writer(std::make_unique<LiveRecordingSink>(std::make_shared<LiveSinkLog>()));
  (void)live->opening_frames("first");
  EXPECT_FALSE(live->feed_harness_line(R"({"id":1,"jsonrpc":"2.0","result":{}})"));
  EXPECT_FALSE(live->feed_harness_line(R"({"id":2,"jsonrpc":"2.0","result":{"sessionId":"s"}})"));
  ASSERT_TRUE(live->dialogue_turn_running());
  EXPECT_TRUE(deliver_interrupt(*live, RequestWire{.input = "do X"}).served);
  EXPECT_TRUE(live->redirection_never_carried());
  for (const RequestWire& request : {RequestWire{.input = "do Y"}, RequestWire{}}) {
    EXPECT_EQ(deliver_interrupt(*live, request).reason, RefusalReason::no_active_turn);
  }
  // The interrupted prompt's end sends the queued one as the next turn.
  EXPECT_FALSE(
      live->feed_harness_line(R"({"id":3,"jsonrpc":"2.0","result":{"stopReason":"cancelled"}})"));
  EXPECT_EQ(deliver_interrupt(*live, RequestWire{}).reason, RefusalReason::no_active_turn);
  EXPECT_FALSE(live->feed_harness_line(
      R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"usage_update"}}})"));
  EXPECT_EQ(deliver_interrupt(*live, RequestWire{}).reason, RefusalReason::no_active_turn);
  EXPECT_FALSE(live->feed_harness_line(
      R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"ok"}}}})"));
  EXPECT_TRUE(deliver_interrupt(*live, RequestWire{}).served);
}

// Whether a stdin turn's redirection became a turn the harness answered.
TEST(LiveTurn, StdinRedirectionNeverCarried) {
  struct Case {
    std::string_view name;
    bool answer_interrupted;  // a result line for the interrupted turn
    bool write_fails;         // the redirection's user frame cannot be written
    bool answer_redirected;   // a result line for the redirected turn
    bool never_carried;
  };
  const Case cases[] = {
      {"the turn ended before its result", false, false, false, true},
      {"the user frame could not be written", true, true, false, true},
      {"the redirected turn never answered", true, false, false, true},
      {"the redirected turn answered", true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveStdinTurn turn;
    ASSERT_TRUE(deliver_interrupt(*turn.live, RequestWire{.input = "do X"}).served);
    turn.sink->fail = c.write_fails;
    if (c.answer_interrupted) {
      EXPECT_EQ(turn.live->feed_harness_line(k_live_result), c.write_fails);
    }
    if (c.answer_redirected) {
      EXPECT_TRUE(turn.live->feed_harness_line(k_live_result));
    }
    EXPECT_EQ(turn.live->redirection_never_carried(), c.never_carried);
  }
}

TEST(LiveTurn, DueRedirectionBecomesTheNextPrompt) {
  LiveStdinTurn turn;
  ASSERT_TRUE(deliver_interrupt(*turn.live, RequestWire{.input = "do X"}).served);
  EXPECT_FALSE(turn.live->feed_harness_line(k_live_result));
  EXPECT_EQ(turn.writes().back(), live_user_frame("do X"));
  // Taken once: the next result ends the turn.
  EXPECT_TRUE(turn.live->feed_harness_line(k_live_result));
}

TEST(LiveTurn, FailedWritesRefuseAndWithdrawTheRedirection) {
  LiveStdinTurn turn;
  turn.sink->fail = true;
  EXPECT_EQ(deliver_interrupt(*turn.live, RequestWire{.input = "do X"}),
            ControlOutcome::refuse("could not deliver the interrupt to the harness: Broken pipe",
                                   RefusalReason::not_running));
  turn.live->detach_active_turn();
  EXPECT_TRUE(turn.sink->closed);
  EXPECT_EQ(deliver_interrupt(*turn.live, RequestWire{.input = "do Y"}),
            ControlOutcome::refuse("the run is alive but no turn is in flight",
                                   RefusalReason::no_active_turn));
  // Neither redirection was left behind.
  turn.live->end_turn();
  EXPECT_TRUE(turn.warnings.empty());
  EXPECT_EQ(turn.live->interrupt_log().size(), 2u);
}

TEST(LiveTurn, EndTurnWarnsOnceForALostRedirection) {
  const std::string lost =
      "the interrupted turn ended before its redirection could be delivered; the message was not "
      "carried to another candidate";
  {
    SCOPED_TRACE("due");
    LiveStdinTurn turn;
    ASSERT_TRUE(deliver_interrupt(*turn.live, RequestWire{.input = "do X"}).served);
    turn.live->end_turn();
    turn.live->end_turn();
    EXPECT_EQ(turn.warnings, std::vector<std::string>{lost});
    EXPECT_TRUE(turn.sink->closed);
  }
  {
    SCOPED_TRACE("pending: left in place by the result line, then lost");
    LiveStdinTurn turn;
    turn.live->plan_interrupt(std::string("do X"));  // delivery still under way
    EXPECT_TRUE(turn.live->feed_harness_line(k_live_result));
    turn.live->end_turn();
    EXPECT_EQ(turn.warnings, std::vector<std::string>{lost});
  }
}

// The turn may find its redirection lost before the delivery that took it
// has logged its record; the mark lands on that record either way, and only
// on it.
TEST(LiveTurn, LostRedirectionMarksTheRecordOfTheDeliveryThatTookIt) {
  const InterruptRecord plain{true, false, std::nullopt, "t0"};
  const InterruptRecord redirected{true, true, std::nullopt, "t1"};
  for (const bool logged_first : {true, false}) {
    SCOPED_TRACE(logged_first ? "logged before the turn ended" : "logged after");
    LiveStdinTurn turn;
    turn.live->plan_interrupt(std::string("do X"));
    turn.live->log_interrupt(redirected);
    turn.live->plan_interrupt(std::string("do Y"));
    if (logged_first) turn.live->log_interrupt(redirected);
    turn.live->mark_redirection_lost();
    if (!logged_first) {
      EXPECT_FALSE(turn.live->interrupt_log().back().redirection_lost);
      turn.live->log_interrupt(redirected);
    }
    turn.live->plan_interrupt(std::nullopt);
    turn.live->log_interrupt(plain);
    const std::vector<InterruptRecord> log = turn.live->interrupt_log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_FALSE(log[0].redirection_lost);
    EXPECT_TRUE(log[1].redirection_lost);
    EXPECT_FALSE(log[2].redirection_lost);
  }
}

TEST(LiveTurn, HttpAttachOnlyOnHttpKinds) {
  std::shared_ptr<LiveTurn> live = new_live_turn(domain::ControlMechanism::claude_control_request);
  live->begin_stdin_turn();
  live->attach_http_turn(servers::HttpTurn{});
  EXPECT_EQ(live->plan_interrupt(std::nullopt).kind, InterruptPlan::Kind::frames);
  live->begin_http_turn(true);
  EXPECT_EQ(live->turn_protocol_kind(), domain::ControlMechanism::crush_http);
  EXPECT_EQ(live->plan_interrupt(std::nullopt).kind, InterruptPlan::Kind::no_turn);  // idle
  live->attach_http_turn(servers::HttpTurn{});
  EXPECT_EQ(live->plan_interrupt(std::nullopt).kind, InterruptPlan::Kind::http);
  live->idle_turn();
  EXPECT_EQ(live->plan_interrupt(std::nullopt).kind, InterruptPlan::Kind::no_turn);
  EXPECT_TRUE(live->opening_frames("x").empty());
}

// What an HTTP turn learns of interrupts: a redirection on its way until its
// interrupt is answered, a plain stop once one is served, and a fresh turn
// starts with neither.
TEST(LiveTurn, InterruptStateOfAnHttpTurn) {
  std::shared_ptr<LiveTurn> live = new_live_turn(domain::ControlMechanism::opencode_http);
  live->begin_http_turn(false);
  live->attach_http_turn(servers::HttpTurn{});
  EXPECT_FALSE(live->take_deferred_interrupt());  // the answer opened
  EXPECT_EQ(live->interrupt_state(), servers::InterruptState::none);
  ASSERT_EQ(live->plan_interrupt(std::string("do X")).kind, InterruptPlan::Kind::http);
  EXPECT_EQ(live->interrupt_state(), servers::InterruptState::redirection_pending);
  live->mark_redirection_delivered();
  EXPECT_EQ(live->interrupt_state(), servers::InterruptState::none);
  EXPECT_EQ(live->take_delivered_redirection(), "do X");
  live->plan_interrupt(std::nullopt);
  EXPECT_EQ(live->interrupt_state(), servers::InterruptState::none);
  live->mark_redirection_delivered();
  EXPECT_EQ(live->interrupt_state(), servers::InterruptState::stopped);
  EXPECT_EQ(live->take_delivered_redirection(), std::nullopt);
  live->plan_interrupt(std::string("do Y"));
  EXPECT_EQ(live->interrupt_state(), servers::InterruptState::redirection_pending);
  live->clear_pending_redirection();
  EXPECT_EQ(live->interrupt_state(), servers::InterruptState::none);
  live->plan_interrupt(std::nullopt);
  live->mark_redirection_delivered();
  live->begin_http_turn(false);
  EXPECT_EQ(live->interrupt_state(), servers::InterruptState::none);
}

// An OpenCode turn's interrupt is held back until the answer of its latest
// prompt opens, and the redirection is again such a prompt; a Crush turn's
// interrupt never waits.
TEST(LiveTurn, OpenCodeInterruptWaitsUntilTheAnswerOpens) {
  std::shared_ptr<LiveTurn> live = new_live_turn(domain::ControlMechanism::opencode_http);
  live->begin_http_turn(false);
  live->attach_http_turn(servers::HttpTurn{});
  ASSERT_EQ(live->plan_interrupt(std::string("do X")).kind, InterruptPlan::Kind::http_deferred);
  EXPECT_EQ(live->interrupt_state(), servers::InterruptState::redirection_pending);
  EXPECT_TRUE(live->take_deferred_interrupt());
  EXPECT_FALSE(live->take_deferred_interrupt());
  live->mark_redirection_delivered();
  EXPECT_EQ(live->take_delivered_redirection(), "do X");
  EXPECT_EQ(live->plan_interrupt(std::nullopt).kind, InterruptPlan::Kind::http_deferred);
  EXPECT_TRUE(live->take_deferred_interrupt());
  live->mark_redirection_delivered();
  EXPECT_EQ(live->plan_interrupt(std::nullopt).kind, InterruptPlan::Kind::http);
  // A new turn starts before its answer again, with nothing held back.
  live->begin_http_turn(false);
  live->attach_http_turn(servers::HttpTurn{});
  EXPECT_FALSE(live->take_deferred_interrupt());

  live->begin_http_turn(true);
  live->attach_http_turn(servers::HttpTurn{});
  EXPECT_EQ(live->plan_interrupt(std::nullopt).kind, InterruptPlan::Kind::http);
}

TEST(LiveTurn, DetachKeepsTheCommandAndCloseMarksItLost) {
  std::shared_ptr<LiveTurn> live = new_live_turn(domain::ControlMechanism::codex_app_server);
  const std::vector<std::string> command = {"codex", "app-server"};
  for (const bool lost : {false, true}) {
    SCOPED_TRACE(lost);
    live->begin_stdin_turn();
    auto answers = std::make_shared<InterruptAnswers>();
    live->attach_app_server_writer(
        std::make_unique<LiveRecordingSink>(std::make_shared<LiveSinkLog>()), answers,
        AppServerRef{7, "key"}, command);
    if (lost) {
      live->close_interrupt_answers();
    } else {
      live->detach_active_turn();
    }
    EXPECT_EQ(live->attachment_list_snapshot(), command);
    EXPECT_EQ(live->answers_lost(), lost);
    EXPECT_EQ(live->app_server_reference(), (AppServerRef{7, "key"}));
    EXPECT_FALSE(deliver_interrupt_answer(*answers, 1, nlohmann::json::object()));
  }
  // A second detach turns the closed attachment into none.
  live->detach_active_turn();
  EXPECT_EQ(live->attachment_list_snapshot(), std::nullopt);
  EXPECT_FALSE(live->answers_lost());
}

TEST(LiveTurn, AnswerForAnUnregisteredIdIsNotConsumed) {
  InterruptAnswers answers;
  EXPECT_FALSE(deliver_interrupt_answer(answers, 9, nlohmann::json{{"id", 9}}));
  answers.expect(9);
  EXPECT_TRUE(deliver_interrupt_answer(answers, 9, nlohmann::json{{"id", 9}}));
  EXPECT_EQ(answers.wait(9, std::chrono::steady_clock::now()), (nlohmann::json{{"id", 9}}));
  EXPECT_FALSE(deliver_interrupt_answer(answers, 9, nlohmann::json{{"id", 9}}));
}

// --- delivery over an HTTP control server ---

TEST(InterruptDelivery, HttpStatusDecidesServedOrRefused) {
  struct Case {
    const char* name;
    std::string answer;
    ControlOutcome outcome;
  };
  const Case cases[] = {
      {"204", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n",
       ControlOutcome::serve(domain::ControlMechanism::opencode_http, true)},
      {"500 busy",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\nConnection: close\r\n\r\nbusy\n",
       ControlOutcome::refuse("could not deliver the interrupt to the control server: the control "
                              "server refused the interrupt (500): busy",
                              RefusalReason::not_running)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LoopbackServer server(
        [&c](int fd, const std::string&) { test_support::send_all(fd, c.answer); });
    std::shared_ptr<LiveTurn> live = new_live_turn(domain::ControlMechanism::opencode_http);
    live->begin_http_turn(false);
    live->attach_http_turn(servers::HttpTurn{{server.address(), test_support::patience()},
                                             domain::servers::OpenCodeIds{"ses_1", "/w", {}}});
    live->take_deferred_interrupt();  // the answer opened
    EXPECT_EQ(deliver_interrupt(*live, RequestWire{.input = "do X"}), c.outcome);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].rfind("POST /session/ses_1/abort?directory=/w HTTP/1.1\r\n", 0),
              0u);
    EXPECT_EQ(live->take_delivered_redirection(),
              c.outcome.served ? std::optional<std::string>("do X") : std::nullopt);
  }
}

// --- delivery on the shared app-server ---

struct LiveAppServerTurn {
  std::vector<std::string> warnings;
  std::shared_ptr<LiveTurn> live =
      new_live_turn(domain::ControlMechanism::codex_app_server,
                    [this](std::string_view text) { warnings.emplace_back(text); });
  std::shared_ptr<InterruptAnswers> answers = std::make_shared<InterruptAnswers>();
  std::shared_ptr<LiveSinkLog> sink = std::make_shared<LiveSinkLog>();

  LiveAppServerTurn() {
    auto dialogue =
        domain::new_dialogue(domain::ControlMechanism::codex_app_server, domain::DialogueSetup{});
    dialogue->state = domain::DialogueState::turn_running;
    dialogue->session_id = "thr_1";
    dialogue->turn_id = "turn_1";
    dialogue->next_id = 41;
    live->begin_dialogue_turn(std::move(*dialogue));
    live->attach_app_server_writer(std::make_unique<LiveRecordingSink>(sink), answers,
                                   AppServerRef{1, "k"}, {"codex", "app-server"});
  }
  std::vector<std::string> writes() {
    std::lock_guard lock(sink->mutex);
    return sink->writes;
  }
};

TEST(InterruptDelivery, AppServerAnswerDecides) {
  struct Case {
    const char* name;
    std::optional<nlohmann::json> answer;
    ControlOutcome outcome;
  };
  const Case cases[] = {
      {"accepted", nlohmann::json{{"id", 41}, {"result", nlohmann::json::object()}},
       ControlOutcome::serve(domain::ControlMechanism::codex_app_server, true)},
      {"error", nlohmann::json{{"id", 41}, {"error", {{"code", -1}, {"message", "no such turn"}}}},
       ControlOutcome::refuse("the shared codex app-server refused the interrupt: no such turn",
                              RefusalReason::not_running)},
      {"silence", std::nullopt,
       ControlOutcome::refuse("the shared codex app-server did not answer the interrupt within 1s",
                              RefusalReason::not_running)},
  };
  // The turn may also complete between the interrupt and its answer, as
  // the app-server completes one whose answer it already had: the
  // redirection then goes out with the verdict, or never.
  for (const bool ended_first : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (ended_first ? ", the turn ended first" : ""));
      LiveAppServerTurn turn;
      // The app-server turn's reader: once the request was written, reads
      // the turn's end (or not), then the answer.
      std::jthread reader([&turn, &c, ended_first] {
        while (turn.writes().empty()) std::this_thread::yield();
        if (ended_first) {
          EXPECT_FALSE(turn.live->feed_harness_line(R"({"method":"turn/completed"})"));
        }
        if (!c.answer) return;
        while (!deliver_interrupt_answer(*turn.answers, 41, *c.answer)) std::this_thread::yield();
      });
      const DeliveryOptions options{c.answer ? test_support::patience() : std::chrono::seconds(1)};
      EXPECT_EQ(deliver_interrupt(*turn.live, RequestWire{.input = "do X"}, options), c.outcome);
      reader.join();
      const std::vector<std::string> writes = turn.writes();
      ASSERT_EQ(writes.size(), ended_first && c.outcome.served ? 2u : 1u);
      EXPECT_NE(writes[0].find("\"method\":\"turn/interrupt\""), std::string::npos);
      if (writes.size() == 2) {
        EXPECT_NE(writes[1].find("\"method\":\"turn/start\""), std::string::npos);
        EXPECT_NE(writes[1].find("\"do X\""), std::string::npos);
      }
      EXPECT_EQ(turn.live->dialogue_finished(), ended_first && !c.outcome.served);
      // A served interrupt of a turn still running leaves the redirection
      // queued in the dialogue; every other ends with nothing queued.
      turn.live->end_turn();
      EXPECT_EQ(turn.warnings.size(), !ended_first && c.outcome.served ? 1u : 0u);
    }
  }
}

TEST(FdTurnSink, WritesWaitForAReaderButNotForever) {
  const std::string big(std::size_t{1} << 20, 'x');  // far more than a pipe holds

  // A harness that reads takes the whole of it, however full the pipe gets.
  // The wait is the turn's own: a reader thread held off the cores of a
  // loaded machine for a moment still reads.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  support::Fd read_end(ends[0]);
  std::size_t drained = 0;
  {
    std::jthread reader([&] {
      char buffer[65536];
      while (drained < big.size()) {
        const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        drained += static_cast<std::size_t>(n);
      }
    });
    // Made after the reader, so it is closed first: a reader left short
    // then sees the end rather than waiting on the join for ever.
    FdTurnSink sink{support::Fd(ends[1])};
    EXPECT_TRUE(sink.write(big));
  }
  EXPECT_EQ(drained, big.size());

  // One that stops reading fails the write once the wait is over.
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  support::Fd stalled_end(ends[0]);
  FdTurnSink stalled_sink(support::Fd(ends[1]), std::chrono::milliseconds(100));
  const auto stalled = stalled_sink.write(big);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().message, "the harness did not read its standard input within 100 ms");
}

}  // namespace
}  // namespace tallyforge::io::control
