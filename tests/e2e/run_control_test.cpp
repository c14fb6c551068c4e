// `run --control --session s1`: the run listens on the session's control
// socket while its turn runs, `tallyforge interrupt` from another process
// stops or redirects the turn through the harness's own mechanism, and the
// report's control section lists what happened. The socket is gone after
// every run, and nothing the run started is left alive.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "tests/e2e/run_fixture.hpp"
#include "tests/patience.hpp"

namespace tallyforge::e2e {
namespace {

namespace fs = std::filesystem;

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
  EXPECT_EQ(own_mode(socket_path()) & 0777U, 0600U);
  EXPECT_EQ(own_mode(fs::path(socket_path()).parent_path().string()), 0700U);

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
  // The app-server is told the core's version, not the command line's.
  EXPECT_EQ(
      log.substr(0, log.find('\n')),
      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientInfo":{"name":"tallyforge","title":"tallyforge","version":"0.28.1"}}})");
  expect_closed();
}

TEST_F(RunControl, AcpTurnsAreRedirectedThenStopped) {
  for (const std::string harness : {"goose", "copilot"}) {
    SCOPED_TRACE(harness);
    // Each harness starts from a session of its own.
    fs::remove_all(path("state/tallyforge/sessions"));
    fs::remove(turn_log());
    Process running(spec(control_args(harness, {"--env", "MOCK_ACP_LOG=" + turn_log(), "--env",
                                                "MOCK_ACP_STAY_AFTER_CANCEL=1"})));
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
}

// A bare interrupt stops an ACP turn before the agent streamed any answer:
// the turn ends as the agent ends it, and its text is null, never the
// JSON-RPC frames it printed.
TEST_F(RunControl, BareInterruptOfAnAcpTurnWithoutAnAnswerHasNoText) {
  Process running(spec(control_args(
      "copilot", {"--env", "MOCK_ACP_LOG=" + turn_log(), "--env", "MOCK_ACP_QUIET_CANCEL=1"})));
  ASSERT_TRUE(wait_for_text(turn_log(), "PERMISSION_ANSWERED"));
  const ProcessResult stop = interrupt();
  EXPECT_EQ(stop.exit_code, 0) << describe(stop);
  EXPECT_EQ(stop.out, "interrupt served via acp-cancel \u00b7 redirection none\n");

  const ProcessResult result = running.finish();
  ASSERT_EQ(result.exit_code, 0) << describe(result);
  const nlohmann::json copilot = only_result(report_of(result));
  EXPECT_EQ(copilot.at("status"), "ok");
  EXPECT_TRUE(copilot.at("text").is_null()) << copilot.dump();
  EXPECT_TRUE(copilot.at("text_source").is_null());
  EXPECT_EQ(copilot.at("session_id"), "mock-acp-session");
  EXPECT_NE(copilot.at("stdout").get<std::string>().find(R"("stopReason":"end_turn")"),
            std::string::npos);
  expect_closed();
}

// An agent that exits 0 without a word (a wrong binary, here /bin/true)
// never answered the prompt: the attempt fails saying so, and no session is
// stored for it.
TEST_F(RunControl, AcpAgentThatExitsWithoutAnsweringFailsTheAttempt) {
  const ProcessResult result =
      run({"run", "--format", "json", "--control", "--session", "s1", "--harness", "goose", "--bin",
           "goose=/bin/true", "--prompt", "first task"});
  EXPECT_EQ(result.exit_code, 1) << describe(result);
  const nlohmann::json report = report_of(result);
  EXPECT_TRUE(report.at("session").at("token").is_null());
  const nlohmann::json goose = only_result(report);
  EXPECT_EQ(goose.at("status"), "nonzero");
  EXPECT_TRUE(goose.at("exit_code").is_null());
  EXPECT_TRUE(goose.at("text").is_null());
  EXPECT_TRUE(goose.at("session_id").is_null());
  EXPECT_EQ(goose.at("error"),
            "harness `goose` ended before it answered the prompt: it never answered initialize");
  EXPECT_FALSE(
      fs::exists(path("state/tallyforge/sessions/" + project_slug_of(path("work")) + "/s1.json")));
  expect_closed();
}

// An agent that exits before it answers, saying why on standard error (as
// Copilot does when a custom provider is given no model): the error keeps
// its last lines there, as the summary of a headless failure does.
TEST_F(RunControl, AcpAgentThatExitsBeforeAnsweringKeepsItsReason) {
  const std::string agent = path("bin/copilot");
  fs::create_directories(path("bin"));
  write_text(agent,
             "#!/bin/sh\necho 'Package extraction took 12ms' >&2\necho 'BYOK providers require an "
             "explicit model.' >&2\nexit 1\n");
  fs::permissions(agent, fs::perms::owner_all);
  const ProcessResult result =
      run({"run", "--format", "json", "--control", "--session", "s1", "--harness", "copilot",
           "--bin", "copilot=" + agent, "--prompt", "first task"});
  EXPECT_EQ(result.exit_code, 1) << describe(result);
  const nlohmann::json copilot = only_result(report_of(result));
  EXPECT_EQ(copilot.at("status"), "nonzero");
  EXPECT_EQ(copilot.at("error"),
            "harness `copilot` ended before it answered the prompt: it never answered initialize; "
            "on stderr it said: Package extraction took 12ms BYOK providers require an explicit "
            "model.");
  expect_closed();
}

// A model reaches a controlled turn where the harness takes one (Copilot on
// the command line that starts its ACP agent); where it takes none (Goose),
// a model asked for refuses the run before anything starts, and a
// configured one is not passed: the turn runs, warned, with no model.
TEST_F(RunControl, ModelReachesTheControlledHarnessOrIsRefused) {
  const std::string argv_file = path("argv.txt");
  const ProcessResult copilot = run(control_args(
      "copilot", {"--model", "m1", "--mode", "bypass", "--env", "MOCK_ARGV_FILE=" + argv_file,
                  "--env", "MOCK_ACP_LOG=" + turn_log(), "--env", "MOCK_ACP_COMPLETE_TURN=1"}));
  ASSERT_EQ(copilot.exit_code, 0) << describe(copilot);
  EXPECT_EQ(only_result(report_of(copilot)).at("model"), "m1");
  EXPECT_EQ(read_text(argv_file),
            "--acp\n--allow-all-tools\n--allow-all-paths\n--no-ask-user\n--model\nm1");
  fs::remove(argv_file);
  forget_session();

  const std::string refusal =
      "tallyforge: harness `goose` takes no model in a controlled turn: its control mechanism "
      "`acp-cancel` has no way to hand one over, so {given} would not reach it and the turn "
      "would run on the harness's own default. Set the model in the harness's own "
      "configuration instead, or drop --control\n";
  const auto refused_with = [&](const std::string& given) {
    std::string text = refusal;
    return text.replace(text.find("{given}"), 7, given);
  };
  const Args goose =
      control_args("goose", {"--env", "MOCK_ARGV_FILE=" + argv_file, "--env",
                             "MOCK_ACP_LOG=" + turn_log(), "--env", "MOCK_ACP_COMPLETE_TURN=1"});
  Args flagged = goose;
  flagged.insert(flagged.end(), {"--model", "m1"});
  const ProcessResult given = run(flagged);
  EXPECT_EQ(given.exit_code, 2) << describe(given);
  EXPECT_EQ(given.out, "");
  EXPECT_EQ(given.err, refused_with("`--model m1`"));

  EXPECT_FALSE(fs::exists(argv_file)) << "the harness started";

  write_config("[harness.goose]\nmodel = \"m2\"\n");
  const ProcessResult configured = run(goose);
  ASSERT_EQ(configured.exit_code, 0) << describe(configured);
  EXPECT_EQ(configured.err,
            "tallyforge: warning: harness `goose` takes no model in a controlled turn (its "
            "control mechanism `acp-cancel` has no way to hand one over), so the configured model "
            "`m2` is not passed to it; the turn runs on the harness's own default\n"
            "tallyforge: warning: session `s1` starts a NEW conversation on `goose`, and its "
            "control mechanism `acp-cancel` implements no resume request \u2014 so the next "
            "`--control --session s1` turn will be refused rather than silently starting over. "
            "Mechanisms that continue a session under --control: claude-code, codex, opencode\n");
  EXPECT_TRUE(only_result(report_of(configured)).at("model").is_null());
  EXPECT_EQ(read_text(argv_file).value_or("").find("m2"), std::string::npos)
      << read_text(argv_file).value_or("<none>");
  expect_closed();
}

// Goose, Copilot and Crush are driven over protocols that cannot resume a
// conversation: under --control a session on them starts with a warning,
// and its next run is refused before anything starts, the stored session
// left as it was.
TEST_F(RunControl, SessionsWhoseMechanismCannotResumeAreNotContinued) {
  const std::string store =
      path("state/tallyforge/sessions/" + project_slug_of(path("work")) + "/s1.json");
  const std::string mechanisms =
      ". Mechanisms that continue a session under --control: claude-code, codex, opencode\n";
  const auto refusal = [&](const std::string& harness, const std::string& mechanism) {
    return "tallyforge: session `s1` cannot be continued on harness `" + harness +
           "` under --control: its control mechanism `" + mechanism +
           "` drives the turn over its own protocol and implements no resume request, so the "
           "turn would open a NEW conversation rather than continue this one. Keep --control and "
           "pass a fresh --session name to open a new conversation deliberately (the flag itself "
           "cannot be dropped: --control is addressed by the handle)" +
           mechanisms;
  };
  for (const std::string harness : {"goose", "copilot"}) {
    SCOPED_TRACE(harness);
    forget_session();
    fs::remove(turn_log());
    const Args args = control_args(
        harness, {"--env", "MOCK_ACP_LOG=" + turn_log(), "--env", "MOCK_ACP_COMPLETE_TURN=1"});
    // A dry run starts nothing, so it warns about nothing.
    Args dry = args;
    dry.emplace_back("--print-command");
    EXPECT_EQ(run(dry).err, "");
    const ProcessResult first = run(args);
    ASSERT_EQ(first.exit_code, 0) << describe(first);
    EXPECT_EQ(first.err, "tallyforge: warning: session `s1` starts a NEW conversation on `" +
                             harness +
                             "`, and its control mechanism `acp-cancel` implements no resume "
                             "request \u2014 so the next `--control --session s1` turn will be "
                             "refused rather than silently starting over" +
                             mechanisms);
    const std::optional<std::string> stored = read_text(store);
    ASSERT_TRUE(stored);
    const std::optional<std::string> log = read_text(turn_log());

    const ProcessResult second = run(args);
    EXPECT_EQ(second.exit_code, 2) << describe(second);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, refusal(harness, "acp-cancel"));
    EXPECT_EQ(read_text(store), stored);
    EXPECT_EQ(read_text(turn_log()), log) << "the harness started again";
    expect_closed();
  }
  // A stored Crush conversation is refused before a server is leased for
  // it.
  forget_session();
  fs::create_directories(fs::path(store).parent_path());
  const std::string record = R"({"schema_version":"0.2","name":"s1","project":")" + path("work") +
                             R"(","harness":"crush","token":"ses-1","created":"c","updated":"u"})";
  write_text(store, record);
  const ProcessResult refused = run(control_args("crush"));
  EXPECT_EQ(refused.exit_code, 2) << describe(refused);
  EXPECT_EQ(refused.err, refusal("crush", "crush-http"));
  EXPECT_EQ(read_text(store), record);
  EXPECT_FALSE(fs::exists(path("state/tallyforge/servers")));
  expect_closed();
}

// While the redirection an interrupt took waits to become the next turn (the
// mock holds the interrupted turn's end until the gate file exists), a
// further interrupt, with a redirection or without, is refused: it can
// neither replace nor cancel the first, which runs as the next turn. So is
// one that comes once the redirection was sent and before the harness shows
// it took it up (the mock Claude Code holds the redirected turn's first line
// until a second gate): it would stop the turn before the model saw it.
// Once the redirected turn runs, an interrupt stops it as any turn.
TEST_F(RunControl, InterruptIsRefusedWhileARedirectionWaitsToBeSent) {
  struct Case {
    std::string harness;
    std::string mechanism;
    Args env;
    std::string ready;  // the turn log line that says the turn runs
  };
  const std::string gate = path("gate");
  const std::string begun = path("begun");
  const Case cases[] = {
      {"claude-code",
       "claude-control-request",
       {"--env", "MOCK_TURN_LOG=" + turn_log(), "--env", "MOCK_TURN_HOLD=1", "--env",
        "MOCK_TURN_BEGIN_GATE=" + begun},
       "first task"},
      {"copilot",
       "acp-cancel",
       {"--env", "MOCK_ACP_LOG=" + turn_log(), "--env", "MOCK_ACP_STAY_AFTER_CANCEL=1"},
       "PERMISSION_ANSWERED"},
  };
  for (const Case& c : cases) {
    for (const std::optional<std::string>& second :
         {std::optional<std::string>("againB"), std::optional<std::string>()}) {
      SCOPED_TRACE(c.harness + (second ? " then a redirection" : " then a bare interrupt"));
      fs::remove_all(path("state/tallyforge/sessions"));
      fs::remove(turn_log());
      fs::remove(gate);
      fs::remove(begun);
      Args extra = c.env;
      extra.insert(extra.end(), {"--env", "MOCK_INTERRUPT_GATE=" + gate});
      Process running(spec(control_args(c.harness, extra)));
      ASSERT_TRUE(wait_for_text(turn_log(), c.ready));

      EXPECT_EQ(interrupt("againA").out,
                "interrupt served via " + c.mechanism + " \u00b7 redirection taken\n");
      const ProcessResult refused = interrupt(second);
      EXPECT_EQ(refused.exit_code, 1) << describe(refused);
      EXPECT_EQ(refused.out, k_redirection_waiting_refusal);
      write_text(gate, "");
      const nlohmann::json refusal = {
          {"outcome", "refused"}, {"verb", "interrupt"}, {"reason", "no_active_turn"}};
      nlohmann::json records = {
          {{"outcome", "served"}, {"verb", "interrupt"}, {"redirected", true}}, refusal};
      if (c.harness == "claude-code") {
        // The harness has read the redirection and printed nothing since.
        ASSERT_TRUE(wait_for_text(turn_log(), "againA"));
        const ProcessResult unbegun = interrupt(second);
        EXPECT_EQ(unbegun.out, k_redirection_waiting_refusal) << describe(unbegun);
        records.push_back(refusal);
        write_text(begun, "");
      }
      // The ACP agent waits in the redirected turn: once it asked for a
      // permission there, it is stopped as any turn.
      if (c.harness == "copilot") {
        ASSERT_TRUE(wait_for_text(turn_log(), "PERMISSION_ANSWERED", 2));
        EXPECT_EQ(interrupt().out, "interrupt served via acp-cancel \u00b7 redirection none\n");
        records.push_back({{"outcome", "served"}, {"verb", "interrupt"}});
      }

      const ProcessResult result = running.finish();
      EXPECT_EQ(result.exit_code, 0) << describe(result);
      const nlohmann::json report = report_of(result);
      EXPECT_EQ(control_of(report).at("interrupts"), records);
      EXPECT_EQ(only_result(report).at("status"), "ok");
      const std::string log = read_text(turn_log()).value_or("");
      EXPECT_NE(log.find("againA"), std::string::npos) << log;
      EXPECT_EQ(log.find("againB"), std::string::npos) << log;
      expect_closed();
    }
  }
}

// A turn that ends before the redirection its interrupt took became the
// next turn fails the attempt, whatever the mechanism: the interrupt record
// says the redirection was lost, and the interrupted turn's text is not
// passed off as the answer. An ACP agent ends with the turn it was told to
// cancel; a Claude Code turn ends with no result line (the redirection is
// never sent), or its harness is gone before it answers the redirection.
TEST_F(RunControl, RedirectionThatNeverBecameATurnIsReportedLost) {
  struct Case {
    std::string name;
    Args args;
    std::string ready;  // the turn log line that says the turn runs
  };
  const Case cases[] = {
      {"goose", control_args("goose", {"--env", "MOCK_ACP_LOG=" + turn_log()}),
       "PERMISSION_ANSWERED"},
      {"claude-code, no result",
       held_claude({"--env", "MOCK_TURN_ONCE=1", "--env", R"(MOCK_TURN_RESULT={"result":"x"})"}),
       "first task"},
      {"claude-code, no second result", held_claude({"--env", "MOCK_TURN_ONCE=1"}), "first task"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path("state/tallyforge/sessions"));
    fs::remove(turn_log());
    Process running(spec(c.args));
    ASSERT_TRUE(wait_for_text(turn_log(), c.ready));
    const ProcessResult redirect = interrupt("do X instead");
    EXPECT_NE(redirect.out.find("\u00b7 redirection taken\n"), std::string::npos) << redirect.out;

    const ProcessResult result = running.finish();
    EXPECT_EQ(result.exit_code, 1) << describe(result);
    const nlohmann::json report = report_of(result);
    EXPECT_EQ(control_of(report).at("interrupts"), (nlohmann::json{{{"outcome", "served"},
                                                                    {"verb", "interrupt"},
                                                                    {"redirected", true},
                                                                    {"redirection_lost", true}}}));
    const nlohmann::json attempt = only_result(report);
    EXPECT_EQ(attempt.at("status"), "nonzero") << attempt.dump();
    EXPECT_TRUE(attempt.at("exit_code").is_null());
    EXPECT_TRUE(attempt.at("text").is_null()) << attempt.dump();
    EXPECT_TRUE(attempt.at("text_source").is_null()) << attempt.dump();
    EXPECT_EQ(attempt.at("error"), "harness `" + attempt.at("harness").get<std::string>() +
                                       "` ended before the redirected turn ran: the interrupt "
                                       "took the redirection, but it never became the next turn");
    expect_closed();
  }
}

// An agent line longer than the largest message we take from a peer ends
// the turn there: the harness is stopped, the attempt fails saying why, and
// the line is not carried into the report.
TEST_F(RunControl, AgentLineOverTheMessageCapEndsTheTurn) {
  const ProcessResult result = run(control_args(
      "goose", {"--env", "MOCK_ACP_LOG=" + turn_log(), "--env", "MOCK_ACP_LONG_LINE=1"}));
  EXPECT_EQ(result.exit_code, 1) << describe(result);
  EXPECT_LT(result.out.size(), 1u << 20);
  const nlohmann::json goose = only_result(report_of(result));
  EXPECT_EQ(goose.at("status"), "nonzero") << goose.dump().substr(0, 2000);
  EXPECT_TRUE(goose.at("exit_code").is_null());
  EXPECT_EQ(goose.at("error"), "`" + goose.at("command").at(0).get<std::string>() +
                                   "` sent a line larger than 64 MiB on its standard output, so "
                                   "the turn was abandoned and the harness stopped");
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

// Codex on the shared app-server: the codex executable is mostly a shim
// that runs the program as the mock, standing in for a real codex (the
// pooled server does not get the run's `--env` values). The server is shared between runs and
// outlives them; everything that carries the test's tag is killed at the
// end. The mock daemon records the turns and interrupts it saw.
class RunControlShared : public RunControl {
 protected:
  void SetUp() override {
    RunControl::SetUp();
    m_shim = write_mock_shim("codex");
    m_mock_dir = path("mock");
  }

  void TearDown() override {
    for (const pid_t pid : tagged()) ::kill(pid, SIGKILL);
    RunControl::TearDown();
  }

  std::string hold_file() const { return path("release-turn"); }

  // `server_env` reaches the shared server too: CODEX_ variables are
  // forwarded to it, and they make its pool entry one of its own.
  ProcessSpec shared_run(const Args& extra = {}, const Env& server_env = {}) const {
    Args args = {"run",       "--format",
                 "json",      "--control",
                 "--session", "s1",
                 "--harness", "codex",
                 "--bin",     "codex=" + m_shim,
                 "--prompt",  "first task",
                 "--env",     "MOCK_CODEX_HOLD_UNTIL=" + hold_file()};
    args.insert(args.end(), extra.begin(), extra.end());
    Env env = {{"CODEX_TEST_TAG", m_dir}, {"CODEX_MOCK_DIR", m_mock_dir}};
    env.insert(env.end(), server_env.begin(), server_env.end());
    return spec(args, env);
  }

  // The daemon's recorded state (null until it has written one).
  nlohmann::json daemon_state() const {
    std::error_code ignored;
    for (const auto& item : fs::directory_iterator(m_mock_dir, ignored)) {
      const std::string name = item.path().filename().string();
      if (name.starts_with("state-") && name.ends_with(".json")) {
        return nlohmann::json::parse(read_text(item.path().string()).value_or(""), nullptr, false);
      }
    }
    return nullptr;
  }

  // Waits until the daemon has recorded at least `count` entries under
  // `key` ("turns", "interrupts", "releases"); the last state read.
  nlohmann::json wait_for_state(const std::string& key, std::size_t count) const {
    const auto deadline = test_support::patient_deadline();
    nlohmann::json state;
    while (std::chrono::steady_clock::now() < deadline) {
      state = daemon_state();
      if (state.is_object() && state.value(key, nlohmann::json::array()).size() >= count) {
        return state;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return state;
  }
  nlohmann::json wait_for_turns(std::size_t turns) const { return wait_for_state("turns", turns); }

  static bool carries(pid_t pid, const std::string& entry) {
    const std::string environ = read_text("/proc/" + std::to_string(pid) + "/environ").value_or("");
    return environ.find('\0' + entry) != std::string::npos || environ.starts_with(entry);
  }

  std::vector<pid_t> tagged() const {
    std::vector<pid_t> found;
    std::error_code ignored;
    for (const auto& item : fs::directory_iterator("/proc", ignored)) {
      const std::string name = item.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const auto pid = static_cast<pid_t>(std::stoi(name));
      if (pid != ::getpid() && carries(pid, "CODEX_TEST_TAG=" + m_dir + '\0')) {
        found.push_back(pid);
      }
    }
    return found;
  }

  // Nothing of the run is left but the pooled server and its sweeper.
  bool only_the_pool_left() const {
    const auto deadline = test_support::patient_deadline();
    for (;;) {
      bool others = false;
      for (const pid_t pid : marked_processes()) {
        others = others || !(carries(pid, "TALLYFORGE_APP_SERVER_MARKER=") ||
                             carries(pid, "TALLYFORGE_INTERNAL_APP_SERVER_SWEEPER="));
      }
      if (!others) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The lease files left in each entry of the server pool, by entry.
  std::map<std::string, std::vector<std::string>> pool_leases() const {
    std::map<std::string, std::vector<std::string>> leases;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(path("state/tallyforge/servers"), ignored)) {
      std::vector<std::string>& files = leases[entry.path().filename().string()];
      for (const auto& lease : fs::directory_iterator(entry.path() / "leases", ignored)) {
        files.push_back(lease.path().filename().string());
      }
    }
    return leases;
  }

  std::string m_shim;
  std::string m_mock_dir;  // the daemon's record directory
};

TEST_F(RunControlShared, CodexTurnOnTheSharedServerIsRedirected) {
  // Each turn answers with its prompt, so the text shows which turn it came from.
  Process running(shared_run({"--env", "MOCK_CODEX_ECHO_PROMPT=1"}));
  const nlohmann::json opened = wait_for_turns(1);
  ASSERT_TRUE(opened.is_object() && !opened.at("turns").empty()) << "no turn reached the daemon";
  const std::string thread = opened.at("turns").at(0).at("thread");
  EXPECT_EQ(opened.at("turns").at(0).at("input"), "first task");

  const ProcessResult redirect = interrupt("do X instead");
  EXPECT_EQ(redirect.exit_code, 0) << describe(redirect);
  EXPECT_EQ(redirect.out, "interrupt served via codex-app-server \u00b7 redirection taken\n");
  // The interrupt reached the daemon on the turn's own thread, and the
  // redirection opened the thread's next turn; releasing the hold lets that
  // turn complete and the run end.
  const nlohmann::json redirected = wait_for_turns(2);
  ASSERT_EQ(redirected.at("turns").size(), 2u) << redirected.dump();
  EXPECT_EQ(redirected.at("turns").at(1).at("input"), "do X instead");
  EXPECT_EQ(redirected.at("turns").at(1).at("thread"), thread);
  const nlohmann::json interrupted = wait_for_state("interrupts", 1);
  ASSERT_EQ(interrupted.at("interrupts").size(), 1u) << interrupted.dump();
  EXPECT_EQ(interrupted.at("interrupts").at(0).at("thread"), thread);
  write_text(hold_file(), "");

  const ProcessResult result = running.finish();
  ASSERT_EQ(result.exit_code, 0) << describe(result);
  const nlohmann::json report = report_of(result);
  const nlohmann::json control = control_of(report);
  EXPECT_EQ(control.at("mechanism"), "codex-app-server");
  EXPECT_EQ(control.at("interrupts"),
            (nlohmann::json{{{"outcome", "served"}, {"verb", "interrupt"}, {"redirected", true}}}));
  EXPECT_EQ(control.at("app_server").at("pid"), daemon_state().at("pid"));
  const nlohmann::json codex = only_result(report);
  EXPECT_EQ(codex.at("status"), "ok") << codex.dump();
  EXPECT_EQ(codex.at("session_id"), thread);
  EXPECT_EQ(codex.at("observed_model"), "mock-codex-default");
  EXPECT_EQ(codex.at("text_source"), "jsonrpc:codex-app-server");
  // The interrupted turn had answered already; the redirected turn's answer
  // stands alone.
  EXPECT_EQ(codex.at("text"), "do X instead");
  const nlohmann::json command = codex.at("command");
  ASSERT_GE(command.size(), 2u) << codex.dump();
  EXPECT_EQ(command.at(0), m_shim);
  EXPECT_EQ(command.at(1), "app-server");

  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path())));
  EXPECT_TRUE(only_the_pool_left());
  // The server stays for the next run of the pool.
  EXPECT_EQ(::kill(daemon_state().at("pid").get<pid_t>(), 0), 0);
}

// An interrupt the shared server refuses or never answers is refused to
// the caller with the server's reason; the turn goes on and ends as usual.
TEST_F(RunControlShared, RefusedAndUnansweredInterruptsLeaveTheTurnRunning) {
  const struct {
    std::string switch_name;
    std::string refusal;
  } cases[] = {
      {"MOCK_CODEX_INTERRUPT_THREAD_NOT_FOUND",
       "the shared codex app-server refused the interrupt: thread not found: {thread}"},
      {"MOCK_CODEX_INTERRUPT_SILENT",
       "the shared codex app-server did not answer the interrupt within 5s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.switch_name);
    fs::remove(hold_file());
    fs::remove_all(path("state/tallyforge/sessions"));  // a new thread for each case
    // Counted before the run starts: once it runs, its turn may be counted
    // already, and the wait below would be for a turn that never comes.
    const nlohmann::json before = daemon_state();
    const std::size_t turns_before = before.is_object() ? before.at("turns").size() : 0;
    Process running(shared_run({"--env", c.switch_name + "=1"}));
    const nlohmann::json opened = wait_for_turns(turns_before + 1);
    ASSERT_TRUE(opened.is_object()) << "no turn reached the daemon";
    const ProcessResult refused = interrupt("do X instead");
    EXPECT_EQ(refused.exit_code, 1) << describe(refused);
    std::string refusal = c.refusal;
    if (const auto at = refusal.find("{thread}"); at != std::string::npos) {
      refusal.replace(at, 8, opened.at("turns").back().at("thread").get<std::string>());
    }
    EXPECT_EQ(refused.out, "interrupt refused (not_running): " + refusal + "\n");
    write_text(hold_file(), "");
    const ProcessResult result = running.finish();
    ASSERT_EQ(result.exit_code, 0) << describe(result);
    const nlohmann::json report = report_of(result);
    EXPECT_EQ(only_result(report).at("status"), "ok");
    EXPECT_EQ(control_of(report).at("interrupts").at(0).at("outcome"), "refused");
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path())));
  }
}

// An interrupt that reaches the server as the turn completes on its own is
// refused ("no active turn to interrupt") after the turn's end came in: the
// caller is told it was refused, so its redirection is never sent, and the
// report keeps the turn's own answer.
TEST_F(RunControlShared, InterruptRefusedAtTheTurnsEndNeverRedirects) {
  Process running(shared_run(
      {"--env", "MOCK_CODEX_INTERRUPT_AT_TURN_END=1", "--env", "MOCK_CODEX_ECHO_PROMPT=1"}));
  ASSERT_TRUE(wait_for_turns(1).is_object()) << "no turn reached the daemon";
  const ProcessResult refused = interrupt("do X instead");
  EXPECT_EQ(refused.exit_code, 1) << describe(refused);
  EXPECT_EQ(refused.out,
            "interrupt refused (not_running): the shared codex app-server refused the interrupt: "
            "no active turn to interrupt\n");
  write_text(hold_file(), "");  // lets a wrongly sent redirection end

  const ProcessResult result = running.finish();
  ASSERT_EQ(result.exit_code, 0) << describe(result);
  const nlohmann::json report = report_of(result);
  EXPECT_EQ(
      control_of(report).at("interrupts"),
      (nlohmann::json{{{"outcome", "refused"}, {"verb", "interrupt"}, {"reason", "not_running"}}}));
  const nlohmann::json codex = only_result(report);
  EXPECT_EQ(codex.at("status"), "ok") << codex.dump();
  EXPECT_EQ(codex.at("text"), "first task");
  EXPECT_EQ(result.err.find("redirection"), std::string::npos) << result.err;
  const nlohmann::json state = wait_for_state("releases", 1);
  ASSERT_EQ(state.at("turns").size(), 1u) << state.dump();
  EXPECT_TRUE(only_the_pool_left());
}

// A turn ended by a signal or its deadline is interrupted on the server and
// its thread released before the run ends; the server itself lives on and
// serves the next run.
TEST_F(RunControlShared, SignalAndDeadlineInterruptTheTurnAndReleaseTheThread) {
  const struct {
    std::string name;
    Args extra;
    bool signal;
    std::string status;
  } rows[] = {
      {"SIGINT", {}, true, "cancelled"},
      {"deadline", {"--timeout", test_support::scaled_seconds(3)}, false, "timeout"},
  };
  std::size_t ended = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    forget_session();
    Process running(shared_run(row.extra));
    const nlohmann::json opened = wait_for_turns(ended + 1);
    ASSERT_TRUE(opened.is_object() && opened.at("turns").size() == ended + 1)
        << "no turn reached the daemon";
    const std::string thread = opened.at("turns").at(ended).at("thread");
    if (row.signal) {
      ASSERT_EQ(::kill(running.pid(), SIGINT), 0);
    }

    const ProcessResult result = running.finish();
    EXPECT_EQ(result.exit_code, 1) << describe(result);
    const nlohmann::json report = report_of(result);
    EXPECT_EQ(only_result(report).at("status"), row.status);
    EXPECT_EQ(control_of(report).at("interrupts"), nlohmann::json::array());
    ++ended;
    const nlohmann::json state = wait_for_state("releases", ended);
    ASSERT_EQ(state.at("interrupts").size(), ended) << state.dump();
    EXPECT_EQ(state.at("interrupts").at(ended - 1).at("thread"), thread);
    ASSERT_EQ(state.at("releases").size(), ended) << state.dump();
    EXPECT_EQ(state.at("releases").at(ended - 1).at("thread"), thread);
    EXPECT_EQ(state.at("releases").at(ended - 1).at("status"), "unsubscribed");
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path())));
    EXPECT_TRUE(only_the_pool_left());
  }
}

// A stop that lands after the turn opened on the shared server but before
// its id came back: the run waits for the id, interrupts that turn and
// releases the thread, so the turn does not go on running in the server.
TEST_F(RunControlShared, ASignalBeforeTheTurnIdArrivesStillInterruptsTheTurn) {
  m_mock_dir = path("mock-slow-turn-reply");
  Process running(shared_run({}, {{"CODEX_MOCK_FAULT", "slow-turn-reply"}}));
  const nlohmann::json opened = wait_for_turns(1);
  ASSERT_TRUE(opened.is_object() && opened.at("turns").size() == 1) << "no turn reached the daemon";
  const std::string thread = opened.at("turns").at(0).at("thread");
  const std::string turn = opened.at("turns").at(0).at("turn");
  ASSERT_EQ(::kill(running.pid(), SIGINT), 0);

  const ProcessResult result = running.finish();
  EXPECT_EQ(result.exit_code, 1) << describe(result);
  EXPECT_EQ(only_result(report_of(result)).at("status"), "cancelled");
  const nlohmann::json state = wait_for_state("releases", 1);
  ASSERT_EQ(state.at("interrupts").size(), 1u) << state.dump();
  EXPECT_EQ(state.at("interrupts").at(0).at("thread"), thread);
  EXPECT_EQ(state.at("interrupts").at(0).at("turn"), turn);
  ASSERT_EQ(state.at("releases").size(), 1u) << state.dump();
  EXPECT_EQ(state.at("releases").at(0).at("status"), "unsubscribed");
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path())));
  EXPECT_TRUE(only_the_pool_left());
}

// The shared server unloads the thread of a controlled turn as the turn
// releases it, so the session continues at once without --control: the
// headless `codex exec resume` finds no writer holding the thread (the
// mock, like Codex, refuses to resume a thread a server still has loaded).
TEST_F(RunControlShared, HeadlessContinuationRightAfterAControlledTurnResumesTheThread) {
  write_text(hold_file(), "");
  const Env home = {{"CODEX_HOME", path("codex-home")}};
  const ProcessResult controlled = run_process(shared_run({}, home));
  ASSERT_EQ(controlled.exit_code, 0) << describe(controlled);
  const std::string thread = only_result(report_of(controlled)).at("session_id");

  const std::string reply =
      R"({"type":"thread.started","thread_id":")" + thread + "\"}\n" +
      R"({"type":"item.completed","item":{"id":"item_0","type":"agent_message","text":"again"}})"
      "\n"
      R"({"type":"turn.completed","usage":{"input_tokens":1,"output_tokens":1}})"
      "\n";
  const Args args = {"run",
                     "--format",
                     "json",
                     "--session",
                     "s1",
                     "--harness",
                     "codex",
                     "--bin",
                     "codex=" + m_shim,
                     "--prompt",
                     "second task",
                     "--env",
                     "MOCK_STDOUT=" + reply,
                     "--env",
                     "MOCK_PRESERVE_STDOUT=1"};
  Env env = {{"CODEX_TEST_TAG", m_dir}, {"CODEX_MOCK_DIR", m_mock_dir}};
  env.insert(env.end(), home.begin(), home.end());
  const ProcessResult continued = run_process(spec(args, env));
  ASSERT_EQ(continued.exit_code, 0) << describe(continued);
  const nlohmann::json report = report_of(continued);
  const nlohmann::json codex = only_result(report);
  EXPECT_EQ(codex.at("status"), "ok") << codex.dump();
  EXPECT_EQ(codex.at("text"), "again");
  EXPECT_EQ(codex.at("command").at(2), "resume") << codex.dump();
  EXPECT_EQ(report.at("session").at("phase"), "continue");
  EXPECT_EQ(report.at("session").at("token"), thread);
  const nlohmann::json state = daemon_state();
  EXPECT_EQ(state.at("loaded"), nlohmann::json::object()) << state.dump();
  EXPECT_TRUE(only_the_pool_left());
}

// `--mock-harness codex` plays the turn on a shared app-server of its own:
// the mock switch reaches the server and its version probe.
TEST_F(RunControlShared, MockedCodexTurnRunsOnTheSharedServer) {
  write_text(hold_file(), "");
  const Args args = {"run",
                     "--format",
                     "json",
                     "--control",
                     "--session",
                     "s1",
                     "--harness",
                     "codex",
                     "--mock-harness",
                     "codex",
                     "--prompt",
                     "first task",
                     "--env",
                     "MOCK_CODEX_HOLD_UNTIL=" + hold_file()};
  const ProcessResult result =
      run_process(spec(args, {{"CODEX_TEST_TAG", m_dir}, {"CODEX_MOCK_DIR", m_mock_dir}}));
  ASSERT_EQ(result.exit_code, 0) << describe(result);
  const nlohmann::json codex = only_result(report_of(result));
  EXPECT_EQ(codex.at("status"), "ok") << codex.dump();
  EXPECT_EQ(codex.at("text_source"), "jsonrpc:codex-app-server");
  EXPECT_EQ(codex.at("command").at(0), TALLYFORGE_BINARY);
  EXPECT_EQ(wait_for_turns(1).at("turns").size(), 1u);
  EXPECT_TRUE(only_the_pool_left());
}

// A shared server that exits before it accepts, twice, leaves no pool entry.
TEST_F(RunControlShared, ALaunchThatNeverComesUpLeavesNoPoolEntry) {
  const std::string dying = path("bin/dying-codex");
  write_text(dying,
             "#!/bin/sh\nif [ \"$1\" = --version ]; then echo codex-cli 9.9.9; exit 0; fi\n"
             "exit 1\n");
  fs::permissions(dying, fs::perms::owner_all);
  const ProcessResult result =
      run_process(spec({"run", "--format", "json", "--control", "--session", "s1", "--harness",
                        "codex", "--bin", "codex=" + dying, "--prompt", "first task"},
                       {{"CODEX_TEST_TAG", m_dir}}));
  EXPECT_EQ(result.exit_code, 1) << describe(result);
  const nlohmann::json codex = only_result(report_of(result));
  EXPECT_TRUE(codex.at("error").get<std::string>().find("exited before accepting a connection") !=
              std::string::npos)
      << codex.dump();
  EXPECT_TRUE(fs::exists(path("state/tallyforge/servers")));
  EXPECT_TRUE(pool_leases().empty()) << "an entry was left";
}

// The server reports another model than the one asked for: the turn is
// refused before it starts, and the thread is still released.
TEST_F(RunControlShared, ModelMismatchRefusesTheTurn) {
  const ProcessResult result =
      run_process(shared_run({"--model", "gpt-asked", "--env", "MOCK_CODEX_MODEL=gpt-other"}));
  EXPECT_EQ(result.exit_code, 1) << describe(result);
  const nlohmann::json codex = only_result(report_of(result));
  EXPECT_EQ(codex.at("status"), "nonzero") << codex.dump();
  EXPECT_TRUE(codex.at("exit_code").is_null());
  EXPECT_EQ(codex.at("failure_kind"), "model_mismatch");
  EXPECT_EQ(codex.at("failure_kind_source"), "jsonrpc:codex-app-server");
  EXPECT_EQ(codex.at("observed_model"), "gpt-other");
  EXPECT_EQ(codex.at("error"),
            "harness `codex` reported it would run this turn under \"gpt-other\", not the "
            "requested \"gpt-asked\", so the turn was refused before it started");
  EXPECT_TRUE(wait_for_turns(0).at("turns").empty()) << "a turn started";
  EXPECT_EQ(wait_for_state("releases", 1).at("releases").size(), 1u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path())));
  EXPECT_TRUE(only_the_pool_left());
}

TEST_F(RunControlShared, LostServerEndsTheTurnAsAppServerLost) {
  Process running(shared_run());
  const nlohmann::json opened = wait_for_turns(1);
  ASSERT_TRUE(opened.is_object() && !opened.at("turns").empty()) << "no turn reached the daemon";
  ASSERT_EQ(::kill(opened.at("pid").get<pid_t>(), SIGKILL), 0);

  const ProcessResult result = running.finish();
  EXPECT_EQ(result.exit_code, 1) << describe(result);
  const nlohmann::json codex = only_result(report_of(result));
  EXPECT_EQ(codex.at("status"), "nonzero") << codex.dump();
  EXPECT_TRUE(codex.at("exit_code").is_null());
  EXPECT_EQ(codex.at("failure_kind"), "app_server_lost");
  EXPECT_EQ(codex.at("failure_kind_source"), "pool:codex-app-server");
  EXPECT_EQ(codex.at("error"),
            "the shared codex app-server went away while the turn was running (the shared codex "
            "app-server closed the connection)");
  EXPECT_EQ(codex.at("session_id"), opened.at("turns").at(0).at("thread"));
  // The turn had started: the run's last word says so, not "nothing executed".
  EXPECT_TRUE(result.err.ends_with(
      "tallyforge: no selected harness could finish \u2014 all 1 fallback candidate(s) started a "
      "turn and lost the app-server running it (app-server-lost)\n"))
      << result.err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path())));
  EXPECT_TRUE(only_the_pool_left());
}

// A turn that never opens on the shared server: the server hangs up before
// it answers thread/start, or it answers the WebSocket upgrade with
// something else. The attempt fails with the text of where it stopped and
// is no lost turn; there is no thread to release; the lease and the control
// socket are gone and only the pool's processes are left.
TEST_F(RunControlShared, TurnThatNeverOpensFailsAndGivesBackItsLease) {
  const std::string no_session =
      "tallyforge: warning: harness `codex` exposed no session id, so `--session s1` cannot be "
      "continued (nothing was stored)\n";
  const struct {
    std::string fault;
    std::string status;
    std::string error;
    std::string stopped;  // the run's last word on standard error
    std::size_t entries;  // pool entries once the row has run
  } rows[] = {
      {"close-at-thread-start", "nonzero",
       "the shared codex app-server connection ended before the turn opened (the shared codex "
       "app-server closed the connection)",
       "tallyforge: fallback harness `codex` failed with nothing to show for it \u2014 no tool "
       "call, no billed usage, and no cause it could classify (status nonzero) \u2014 so the "
       "chain stopped there and tried no candidate after it; it said: the shared codex "
       "app-server connection ended before the turn opened (the shared codex app-server closed "
       "the connection)\n",
       1},
      {"refuse-upgrade", "spawn-error",
       "could not open a WebSocket to the shared codex app-server: websocket protocol error: the "
       "server refused the WebSocket upgrade: `HTTP/1.1 400 Bad Request`",
       "tallyforge: no selected harness could be run \u2014 all 1 fallback candidate(s) failed "
       "to start (spawn-error); nothing executed\n",
       2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fault);
    forget_session();
    m_mock_dir = path("mock-" + row.fault);
    const ProcessResult result = run_process(shared_run({}, {{"CODEX_MOCK_FAULT", row.fault}}));
    EXPECT_EQ(result.exit_code, 1) << describe(result);
    EXPECT_EQ(result.err, no_session + row.stopped);
    const nlohmann::json codex = only_result(report_of(result));
    EXPECT_EQ(codex.at("status"), row.status) << codex.dump();
    EXPECT_EQ(codex.at("error"), row.error);
    EXPECT_TRUE(codex.at("exit_code").is_null());
    // No cause to name: app_server_lost is for a turn that was running.
    EXPECT_TRUE(codex.at("failure_kind").is_null()) << codex.dump();
    EXPECT_TRUE(codex.at("session_id").is_null());
    const nlohmann::json state = daemon_state();
    ASSERT_TRUE(state.is_object()) << "the daemon recorded nothing";
    EXPECT_EQ(state.at("releases"), nlohmann::json::array());
    // One pool entry per fault so far, each with its lease given back.
    const auto leases = pool_leases();
    EXPECT_EQ(leases.size(), row.entries);
    for (const auto& [entry, files] : leases) {
      EXPECT_EQ(files, std::vector<std::string>{}) << entry;
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path())));
    EXPECT_TRUE(only_the_pool_left());
  }
}

// A peer that answers the request opening or starting the turn with an
// error refused the turn: the attempt fails with the peer's message,
// classified as every attempt is, and the raw frames are no answer text.
TEST_F(RunControlShared, ErrorAnswersToTheTurnRequestsFailTheAttempt) {
  const std::string overloaded = R"({"message":"model overloaded, try later"})";
  const std::string busy =
      R"({"codexErrorInfo":"serverOverloaded","message":"The server is overloaded"})";
  const std::string no_login = R"({"code":-32000,"message":"Authentication required"})";
  const auto per_dispatch = [&](const std::string& method, const std::string& error) {
    return spec(
        control_args("codex", {"--env", "MOCK_CODEX_APP_SERVER_LOG=" + turn_log(), "--env",
                               "MOCK_ATTEMPT_FILE=" + path("attempts"), "--env",
                               "MOCK_RPC_REFUSE=" + method, "--env", "MOCK_RPC_ERROR=" + error}));
  };
  const auto shared = [&](const std::string& method, const std::string& error) {
    return shared_run({"--env", "MOCK_RPC_REFUSE=" + method, "--env", "MOCK_RPC_ERROR=" + error});
  };
  const auto acp = [&](const std::string& harness, const std::string& method,
                       const std::string& error) {
    return spec(
        control_args(harness, {"--env", "MOCK_ACP_LOG=" + turn_log(), "--env",
                               "MOCK_RPC_REFUSE=" + method, "--env", "MOCK_RPC_ERROR=" + error}));
  };
  const struct {
    std::string name;
    bool per_dispatch;
    ProcessSpec run;
    std::string error;
    std::optional<std::string> failure_kind;
    std::string attempts;  // app-server starts, for the per-dispatch rows
  } rows[] = {
      {"codex shared, turn/start", false, shared("turn/start", overloaded),
       "harness `codex` refused turn/start: model overloaded, try later", std::nullopt, ""},
      {"codex shared, thread/start", false, shared("thread/start", no_login),
       "harness `codex` refused thread/start: Authentication required", "auth", ""},
      {"codex shared, turn/start overloaded", false, shared("turn/start", busy),
       "harness `codex` refused turn/start: The server is overloaded", "server_overloaded", ""},
      {"codex per-dispatch, turn/start", true, per_dispatch("turn/start", overloaded),
       "harness `codex` refused turn/start: model overloaded, try later", std::nullopt, "1"},
      // Retried as any overloaded attempt without work: two retries by default.
      {"codex per-dispatch, turn/start overloaded", true, per_dispatch("turn/start", busy),
       "harness `codex` refused turn/start: The server is overloaded", "server_overloaded", "3"},
      {"goose, session/new", false, acp("goose", "session/new", no_login),
       "harness `goose` refused session/new: Authentication required", "auth", ""},
      {"copilot, session/new", false, acp("copilot", "session/new", no_login),
       "harness `copilot` refused session/new: Authentication required", "auth", ""},
      {"goose, session/prompt", false, acp("goose", "session/prompt", overloaded),
       "harness `goose` refused session/prompt: model overloaded, try later", std::nullopt, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    forget_session();
    fs::remove(path("attempts"));
    write_config(row.per_dispatch ? "[harness.codex]\napp_server = \"per-dispatch\"\n" : "");
    const ProcessResult result = run_process(row.run);
    EXPECT_EQ(result.exit_code, 1) << describe(result);
    const nlohmann::json attempt = only_result(report_of(result));
    EXPECT_EQ(attempt.at("status"), "nonzero") << attempt.dump();
    EXPECT_EQ(attempt.at("error"), row.error);
    EXPECT_EQ(attempt.at("failure_kind"),
              row.failure_kind ? nlohmann::json(*row.failure_kind) : nlohmann::json());
    EXPECT_TRUE(attempt.at("text").is_null()) << attempt.dump();
    EXPECT_TRUE(attempt.at("text_source").is_null()) << attempt.dump();
    EXPECT_TRUE(attempt.at("exit_code").is_null());
    if (!row.attempts.empty()) {
      EXPECT_EQ(read_text(path("attempts")).value_or(""), row.attempts);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path())));
    EXPECT_TRUE(only_the_pool_left());
  }
}

}  // namespace
}  // namespace tallyforge::e2e
