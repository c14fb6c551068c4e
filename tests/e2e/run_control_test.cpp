// `run --control --session s1`: the run listens on the session's control
// socket while its turn runs, `tallyforge interrupt` from another process
// stops or redirects the turn through the harness's own mechanism, and the
// report's control section lists what happened. The socket is gone after
// every run, and nothing the run started is left alive.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <optional>

#include "tests/e2e/run_fixture.hpp"

namespace tallyforge::e2e {
namespace {

namespace fs = std::filesystem;

unsigned control_mode_of(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777U;
}

class RunControl : public RunTest {
 protected:
  std::string socket_path() const { return path("state/tallyforge/sessions/control/s1.sock"); }
  std::string turn_log() const { return path("turn.log"); }

  // `run --control --session s1` of `harness` as the mock, with a JSON report.
  Args control_args(const std::string& harness, Args extra = {}) const {
    Args args = {"run",       "--format", "json",           "--control", "--session", "s1",
                 "--harness", harness,    "--mock-harness", harness,     "--prompt",  "first task"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // The Claude Code turn that answers nothing until it is interrupted.
  Args held_claude(Args extra = {}) const {
    Args more = {"--env", "MOCK_TURN_LOG=" + turn_log(), "--env", "MOCK_TURN_HOLD=1"};
    more.insert(more.end(), extra.begin(), extra.end());
    return control_args("claude-code", more);
  }

  ProcessResult interrupt(std::optional<std::string> input = std::nullopt) const {
    Args args = {"interrupt", "--session", "s1"};
    if (input) {
      args.emplace_back("--input");
      args.push_back(*input);
    }
    return run(args);
  }

  // Drops the stored session, so the next run may bind it to another harness.
  void forget_session() const {
    fs::remove_all(path("state/tallyforge/sessions/" + project_slug_of(path("work"))));
  }

  // After the run: the socket file is gone, an interrupt finds no run, and
  // no process of the run is alive.
  void expect_closed() const {
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path())));
    const ProcessResult late = interrupt();
    EXPECT_EQ(late.exit_code, 1) << describe(late);
    EXPECT_EQ(
        late.out.rfind(
            "interrupt refused (not_running): no run is listening on `" + socket_path() + "`", 0),
        0u)
        << late.out;
    EXPECT_TRUE(nothing_left());
  }

  static nlohmann::json only_result(const nlohmann::json& report) {
    EXPECT_EQ(report.at("results").size(), 1u) << report.dump();
    return report.at("results").at(0);
  }

  // The control section, with each interrupt's time checked and dropped.
  static nlohmann::json control_of(const nlohmann::json& report) {
    nlohmann::json control = report.value("control", nlohmann::json());
    if (control.contains("interrupts")) {
      for (nlohmann::json& record : control["interrupts"]) {
        EXPECT_TRUE(record.value("at", "").ends_with("Z")) << record.dump();
        record.erase("at");
      }
    }
    return control;
  }
};

TEST_F(RunControl, ClaudeCodeTurnIsInterruptedAndRedirected) {
  Process running(spec(held_claude()));
  ASSERT_TRUE(wait_for_text(turn_log(), "first task"));
  EXPECT_EQ(control_mode_of(socket_path()) & 0777U, 0600U);
  EXPECT_EQ(control_mode_of(fs::path(socket_path()).parent_path().string()), 0700U);

  const ProcessResult served = interrupt("do X instead");
  EXPECT_EQ(served.exit_code, 0) << describe(served);
  EXPECT_EQ(served.out, "interrupt served via claude-control-request \u00b7 redirection taken\n");

  const ProcessResult result = running.finish();
  ASSERT_EQ(result.exit_code, 0) << describe(result);
  const nlohmann::json report = report_of(result);
  EXPECT_EQ(
      control_of(report),
      (nlohmann::json{
          {"socket", socket_path()},
          {"mechanism", "claude-control-request"},
          {"interrupts", {{{"outcome", "served"}, {"verb", "interrupt"}, {"redirected", true}}}}}));
  EXPECT_EQ(only_result(report).at("status"), "ok");

  // The harness saw its turn, then the interrupt request, then the
  // redirection as a user frame of its own.
  const std::string log = read_text(turn_log()).value_or("");
  const std::size_t opened = log.find("first task");
  const std::size_t interrupted = log.find("INTERRUPTED");
  const std::size_t redirected = log.find(R"("type":"user")", interrupted);
  EXPECT_LT(opened, interrupted) << log;
  EXPECT_NE(redirected, std::string::npos) << log;
  EXPECT_NE(log.find("do X instead", interrupted), std::string::npos) << log;
  expect_closed();
}

TEST_F(RunControl, CodexPerDispatchDialogueIsRedirectedThenStopped) {
  write_config("[harness.codex]\napp_server = \"per-dispatch\"\n");
  Process running(spec(control_args(
      "codex", {"--run-mode", "parallel", "--env", "MOCK_CODEX_APP_SERVER_LOG=" + turn_log()})));
  ASSERT_TRUE(wait_for_text(turn_log(), "turn/start"));

  const ProcessResult redirect = interrupt("do X instead");
  EXPECT_EQ(redirect.exit_code, 0) << describe(redirect);
  EXPECT_EQ(redirect.out, "interrupt served via codex-app-server \u00b7 redirection taken\n");
  // The redirection opens a new turn of the same thread; a plain interrupt
  // then ends the dialogue, and the app-server is stopped.
  ASSERT_TRUE(wait_for_text(turn_log(), "do X instead"));
  const ProcessResult stop = interrupt();
  EXPECT_EQ(stop.exit_code, 0) << describe(stop);

  const ProcessResult result = running.finish();
  ASSERT_EQ(result.exit_code, 0) << describe(result);
  const nlohmann::json report = report_of(result);
  EXPECT_EQ(control_of(report),
            (nlohmann::json{{"socket", socket_path()},
                            {"mechanism", "codex-app-server"},
                            {"interrupts",
                             {{{"outcome", "served"}, {"verb", "interrupt"}, {"redirected", true}},
                              {{"outcome", "served"}, {"verb", "interrupt"}}}}}));
  const nlohmann::json codex = only_result(report);
  EXPECT_EQ(codex.at("status"), "ok");
  EXPECT_TRUE(codex.at("exit_code").is_null());
  EXPECT_EQ(codex.at("session_id"), "mock-codex-thread") << codex.dump();
  EXPECT_EQ(codex.at("text_source"), "jsonrpc:codex-app-server");
  const std::string log = read_text(turn_log()).value_or("");
  EXPECT_LT(log.find("turn/interrupt"), log.find("do X instead")) << log;
  expect_closed();
}

TEST_F(RunControl, GooseAcpTurnIsRedirectedThenStopped) {
  Process running(spec(control_args(
      "goose", {"--env", "MOCK_ACP_LOG=" + turn_log(), "--env", "MOCK_ACP_STAY_AFTER_CANCEL=1"})));
  ASSERT_TRUE(wait_for_text(turn_log(), "PERMISSION_ANSWERED"));

  const ProcessResult redirect = interrupt("do X instead");
  EXPECT_EQ(redirect.exit_code, 0) << describe(redirect);
  EXPECT_EQ(redirect.out, "interrupt served via acp-cancel \u00b7 redirection taken\n");
  ASSERT_TRUE(wait_for_text(turn_log(), "do X instead"));
  EXPECT_EQ(interrupt().exit_code, 0);

  const ProcessResult result = running.finish();
  ASSERT_EQ(result.exit_code, 0) << describe(result);
  const nlohmann::json report = report_of(result);
  EXPECT_EQ(control_of(report).at("mechanism"), "acp-cancel");
  EXPECT_EQ(control_of(report).at("interrupts").size(), 2u);
  EXPECT_EQ(only_result(report).at("session_id"), "mock-acp-session");
  const std::string log = read_text(turn_log()).value_or("");
  EXPECT_LT(log.find("session/cancel"), log.find("do X instead")) << log;
  expect_closed();
}

TEST_F(RunControl, SecondRunOnTheSessionIsRefusedWhileTheFirstListens) {
  Process first(spec(held_claude()));
  ASSERT_TRUE(wait_for_text(turn_log(), "first task"));
  const ProcessResult second = run(held_claude());
  EXPECT_EQ(second.exit_code, 2) << describe(second);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "tallyforge: could not open the control socket `" + socket_path() +
                            "`: another run is already listening on this session's control "
                            "socket\n");
  EXPECT_EQ(interrupt().exit_code, 0);
  EXPECT_EQ(first.finish().exit_code, 0);
  expect_closed();
}

TEST_F(RunControl, SignalAndDeadlineEndTheTurnAndRemoveTheSocket) {
  write_config("[harness.codex]\napp_server = \"per-dispatch\"\n");
  const struct {
    std::string name;
    Args args;
    std::string ready;  // in the harness's log once its turn runs
  } held_turns[] = {
      {"claude-code", held_claude(), "first task"},
      {"codex", control_args("codex", {"--env", "MOCK_CODEX_APP_SERVER_LOG=" + turn_log()}),
       "turn/start"},
      {"goose", control_args("goose", {"--env", "MOCK_ACP_LOG=" + turn_log()}),
       "PERMISSION_ANSWERED"},
  };
  for (const auto& held : held_turns) {
    SCOPED_TRACE("SIGINT on " + held.name);
    fs::remove(turn_log());
    forget_session();
    Process running(spec(held.args));
    ASSERT_TRUE(wait_for_text(turn_log(), held.ready));
    ASSERT_EQ(::kill(running.pid(), SIGINT), 0);
    const ProcessResult result = running.finish();
    EXPECT_EQ(result.exit_code, 1) << describe(result);
    EXPECT_EQ(only_result(report_of(result)).at("status"), "cancelled");
    EXPECT_EQ(control_of(report_of(result)).at("interrupts"), nlohmann::json::array());
    expect_closed();
  }
  {
    SCOPED_TRACE("deadline");
    forget_session();
    const ProcessResult result = run(held_claude({"--timeout", "1"}));
    EXPECT_EQ(result.exit_code, 1) << describe(result);
    EXPECT_EQ(only_result(report_of(result)).at("status"), "timeout");
    expect_closed();
  }
  {
    SCOPED_TRACE("a failed harness");
    const ProcessResult result =
        run(control_args("claude-code", {"--env", "MOCK_EXIT=3", "--env", "MOCK_STDOUT=x"}));
    EXPECT_EQ(result.exit_code, 1) << describe(result);
    EXPECT_EQ(only_result(report_of(result)).at("status"), "nonzero");
    expect_closed();
  }
}

TEST_F(RunControl, OverloadedTurnIsRetriedUntilItWorks) {
  write_config("[harness.codex]\napp_server = \"per-dispatch\"\n");
  const ProcessResult result = run(control_args(
      "codex", {"--run-mode", "parallel", "--env", "MOCK_CODEX_APP_SERVER_LOG=" + turn_log(),
                "--env", "MOCK_ATTEMPT_FILE=" + path("attempts"), "--env",
                "MOCK_CODEX_OVERLOAD_ATTEMPTS=2", "--env", "MOCK_CODEX_COMPLETE_TURN=1"}));
  ASSERT_EQ(result.exit_code, 0) << describe(result);
  const nlohmann::json codex = only_result(report_of(result));
  EXPECT_EQ(codex.at("status"), "ok") << codex.dump();
  EXPECT_EQ(read_text(path("attempts")).value_or(""), "3");
  expect_closed();
}

TEST_F(RunControl, RelativeSessionDirRunsTheTurnAndReportsTheBoundSocket) {
  fs::create_directory(path("work/rel"));
  const ProcessResult result = run(control_args(
      "claude-code", {"--session-dir", "rel", "--env",
                      "MOCK_STDOUT=" + std::string(R"({"type":"result","subtype":"success",)"
                                                   R"("result":"done","session_id":"a"})")}));
  ASSERT_EQ(result.exit_code, 0) << describe(result);
  const std::string bound = fs::canonical(path("work/rel")).string() + "/control/s1.sock";
  EXPECT_EQ(control_of(report_of(result)).at("socket"), bound);
  EXPECT_FALSE(fs::exists(fs::symlink_status(bound)));
  EXPECT_TRUE(nothing_left());
}

// The named session keeps the thread the dialogue learned; the next
// controlled run resumes that thread instead of starting one. The dialogue
// reports the thread whatever output format was asked for, so a format in
// which `codex exec` would hide its session is no obstacle here.
TEST_F(RunControl, CodexThreadIsResumedByTheNextRunOfTheSession) {
  write_config("[harness.codex]\napp_server = \"per-dispatch\"\n");
  const Args args = control_args(
      "codex", {"--output-format", "text", "--env", "MOCK_CODEX_APP_SERVER_LOG=" + turn_log(),
                "--env", "MOCK_CODEX_COMPLETE_TURN=1"});
  const ProcessResult first = run(args);
  ASSERT_EQ(first.exit_code, 0) << describe(first);
  EXPECT_EQ(only_result(report_of(first)).at("session_id"), "mock-codex-thread");
  EXPECT_EQ(read_text(turn_log()).value_or("").find("thread/resume"), std::string::npos);

  fs::remove(turn_log());
  const ProcessResult second = run(args);
  ASSERT_EQ(second.exit_code, 0) << describe(second);
  const std::string log = read_text(turn_log()).value_or("");
  EXPECT_NE(log.find(R"("method":"thread/resume","params":{)"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("threadId":"mock-codex-thread")"), std::string::npos) << log;
  EXPECT_EQ(log.find("thread/start"), std::string::npos) << log;
  EXPECT_EQ(report_of(second).at("session").at("phase"), "continue");
  expect_closed();
}

TEST_F(RunControl, TurnsOnSharedServersAreRefusedBeforeAnythingStarts) {
  const struct {
    std::string harness;
    std::string what;
  } rows[] = {
      {"codex",
       "run --control on the shared codex app-server (set app_server = \"per-dispatch\" to run "
       "it in its own process)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.harness);
    const ProcessResult result =
        run(control_args(row.harness, {"--env", "MOCK_LOG_FILE=" + path("log")}));
    EXPECT_EQ(result.exit_code, 2) << describe(result);
    EXPECT_EQ(result.err,
              "tallyforge: `" + row.what + "` is not available in this build of tallyforge yet\n");
    EXPECT_FALSE(read_text(path("log"))) << "a harness started";
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path())));
  }
}

}  // namespace
}  // namespace tallyforge::e2e
