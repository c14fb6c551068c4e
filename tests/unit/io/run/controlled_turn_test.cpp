#include "core/io/run/controlled_turn.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include "core/io/control/live_turn.hpp"

namespace tallyforge::io {
namespace {

using domain::ControlMechanism;
using domain::Status;

class ControlledTurnTest : public ::testing::Test {
 protected:
  void SetUp() override { m_previous_pipe = std::signal(SIGPIPE, SIG_IGN); }
  void TearDown() override { std::signal(SIGPIPE, m_previous_pipe); }

  domain::HarnessResult run_script(std::string_view harness, const std::string& script,
                                   std::string prompt) {
    const domain::HarnessSpec* spec = domain::find_harness(harness);
    m_live = control::new_live_turn(
        *spec->control, [this](std::string_view text) { m_live_warnings.emplace_back(text); });
    ControlledContext context;
    context.live = m_live.get();
    context.turn_prompts = {std::move(prompt)};
    context.selectors = {std::string(harness)};
    context.working_dir = "/";
    const ProcessJob job{{"/bin/sh", "-c", script}};
    const RunnableEntry entry{"/bin/sh", std::nullopt, std::nullopt, spec, 0, spec->output_format};
    IgnoringObserver observer;
    return run_controlled_attempt(entry, job, 0, context, {&m_cancel, nullptr}, observer);
  }

  std::atomic<bool> m_cancel{false};
  std::shared_ptr<control::LiveTurn> m_live;
  std::vector<std::string> m_live_warnings;
  void (*m_previous_pipe)(int) = nullptr;
};

// A JSON-RPC harness stays up after its turn: the finished dialogue stops it
// at once, and what the dialogue learned is the result.
TEST_F(ControlledTurnTest, FinishedDialogueStopsTheHarnessWithStatusOk) {
  const std::string script =
      "read l; echo '{\"id\":1,\"result\":{}}'; read l; read l;"
      "echo '{\"id\":2,\"result\":{\"thread\":{\"id\":\"t-1\"},\"model\":\"m-1\"}}'; read l;"
      "echo '{\"id\":3,\"result\":{\"turn\":{\"id\":\"u-1\"}}}';"
      "echo '{\"method\":\"item/agentMessage/delta\",\"params\":{\"delta\":\" the answer \"}}';"
      "echo '{\"method\":\"turn/completed\",\"params\":{}}';"
      "exec sleep 60";
  const domain::HarnessResult result = run_script("codex", script, "do it");
  EXPECT_EQ(result.status, Status::ok) << result.stderr_text;
  EXPECT_FALSE(result.exit_code.has_value());
  EXPECT_EQ(result.session_id, "t-1");
  EXPECT_EQ(result.observed_model, "m-1");
  EXPECT_EQ(result.text, "the answer");
  EXPECT_EQ(result.text_source, "jsonrpc:codex-app-server");
  EXPECT_EQ(m_live->turn_protocol_kind(), ControlMechanism::codex_app_server);
  EXPECT_FALSE(m_live->is_dialogue_turn());  // ended
  EXPECT_TRUE(m_live_warnings.empty());
}

// A dialogue that ends without an answer chunk (a cancelled ACP prompt, a
// Codex turn with no agent message) has no text: the frames the harness
// printed are protocol traffic, not its answer.
TEST_F(ControlledTurnTest, DialogueWithoutAnAnswerHasNoText) {
  const struct {
    std::string_view harness;
    std::string script;
  } rows[] = {
      {"copilot",
       "read l; echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":1}}';"
       "read l; echo '{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"sessionId\":\"s-1\"}}';"
       "read l; echo '{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{\"stopReason\":"
       "\"cancelled\"}}';"
       "exec sleep 60"},
      {"codex",
       "read l; echo '{\"id\":1,\"result\":{}}'; read l; read l;"
       "echo '{\"id\":2,\"result\":{\"thread\":{\"id\":\"s-1\"}}}'; read l;"
       "echo '{\"id\":3,\"result\":{\"turn\":{\"id\":\"u-1\"}}}';"
       "echo '{\"method\":\"turn/completed\",\"params\":{}}';"
       "exec sleep 60"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.harness);
    const domain::HarnessResult result = run_script(row.harness, row.script, "say pong slowly");
    EXPECT_EQ(result.status, Status::ok) << result.stderr_text;
    EXPECT_EQ(result.session_id, "s-1");
    EXPECT_EQ(result.text, std::nullopt) << result.text.value_or("");
    EXPECT_EQ(result.text_source, std::nullopt);
    EXPECT_NE(result.stdout_text.find("\"id\":3"), std::string::npos);
  }
}

// A model other than the requested one refuses the turn before it starts.
TEST_F(ControlledTurnTest, ReportedModelMismatchRefusesTheTurn) {
  domain::HarnessResult result;
  result.harness = "codex";
  result.status = Status::ok;
  result.exit_code = 0;
  control::LiveTurn live(ControlMechanism::codex_app_server, [](std::string_view) {});
  domain::DialogueSetup setup;
  setup.model = "wanted";
  std::optional<domain::Dialogue> dialogue =
      domain::new_dialogue(ControlMechanism::codex_app_server, std::move(setup));
  live.begin_dialogue_turn(std::move(*dialogue));
  (void)live.opening_frames("p");
  (void)live.feed_harness_line(R"({"id":1,"result":{}})");
  (void)live.feed_harness_line(R"({"id":2,"result":{"thread":{"id":"t"},"model":"other"}})");
  collect_dialogue_outcome(result, live);
  EXPECT_EQ(result.status, Status::nonzero);
  EXPECT_FALSE(result.exit_code.has_value());
  EXPECT_EQ(result.failure_kind, domain::FailureKind::model_mismatch);
  EXPECT_EQ(result.failure_kind_source, "jsonrpc:codex-app-server");
  EXPECT_EQ(result.error,
            "harness `codex` reported it would run this turn under \"other\", not the requested "
            "\"wanted\", so the turn was refused before it started");
}

// The opening frame cannot be written to a harness that closed its input:
// one warning, and the turn still runs to the harness's own end.
TEST_F(ControlledTurnTest, ClosedStdinAtTheOpeningFramesWarnsOnceAndGoesOn) {
  const std::string script =
      "exec 0<&-; sleep 0.2;"
      "echo '{\"type\":\"result\",\"subtype\":\"success\",\"result\":\"done\","
      "\"session_id\":\"s-1\"}'";
  // Longer than a pipe holds, so the write is still under way when the
  // harness closes its end.
  ::testing::internal::CaptureStderr();
  const domain::HarnessResult result = run_script("claude-code", script, std::string(1 << 20, 'x'));
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(warnings,
            "tallyforge: warning: could not open the controlled turn: Broken pipe (os error 32)\n");
  EXPECT_EQ(result.status, Status::ok);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.text, "done");
}

}  // namespace
}  // namespace tallyforge::io
