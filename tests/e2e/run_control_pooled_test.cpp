// `run --control` of OpenCode and Crush on a pooled HTTP control server.
// The OpenCode executable is mostly a shim that runs the program as the
// mock, so that the pool sees a harness of its own rather than a mocked
// one: the pool starts it as the server, with no `--env` value of the run,
// so everything the server needs (its log, its script) comes through the
// configuration's identity environment. The mock has no Crush server:
// Crush's executable is the Crush stub driver, whose switches come from the
// run's own environment.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <optional>

#include "tests/e2e/run_fixture.hpp"
#include "tests/patience.hpp"

namespace tallyforge::e2e {
namespace {

namespace fs = std::filesystem;

class RunControlPooled : public RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    m_shim = write_mock_shim("opencode");
  }

  // The pooled servers outlive the run that started them: stop what is
  // still up, then nothing of the test may be left.
  void TearDown() override {
    for (const pid_t pid : marked_processes()) ::kill(pid, SIGKILL);
    EXPECT_TRUE(nothing_left());
    RunTest::TearDown();
  }

  std::string socket_path() const { return path("state/tallyforge/sessions/control/s1.sock"); }
  fs::path pool() const { return path("state/tallyforge/servers"); }

  Args pooled_args(const std::string& selector, Args extra = {}) const {
    Args args = {"run",       "--format", "json",  "--control",          "--session", "s1",
                 "--harness", selector,   "--bin", "opencode=" + m_shim, "--prompt",  "first task"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // The pool entries of `harness`'s servers.
  std::vector<fs::path> pool_entries(const std::string& harness) const {
    std::vector<fs::path> entries;
    std::error_code ignored;
    for (const auto& item : fs::directory_iterator(pool(), ignored)) {
      if (item.path().filename().string().starts_with(harness + "-")) {
        entries.push_back(item.path());
      }
    }
    return entries;
  }

  // The environment of the server recorded in `entry`, one "NAME=value"
  // per element.
  static std::vector<std::string> server_environ(const fs::path& entry) {
    const std::optional<std::string> record = read_text((entry / "server.json").string());
    if (!record) return {};
    const nlohmann::json server = nlohmann::json::parse(*record, nullptr, false);
    if (!server.is_object() || !server.contains("pid")) return {};
    const std::string environ =
        read_text("/proc/" + std::to_string(server.at("pid").get<long>()) + "/environ")
            .value_or("");
    std::vector<std::string> entries;
    std::size_t start = 0;
    while (start < environ.size()) {
      std::size_t end = environ.find('\0', start);
      if (end == std::string::npos) end = environ.size();
      entries.push_back(environ.substr(start, end - start));
      start = end + 1;
    }
    return entries;
  }

  static bool has_entry(const std::vector<std::string>& environ, const std::string& entry) {
    return std::find(environ.begin(), environ.end(), entry) != environ.end();
  }

  static std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1)) {
      ++count;
    }
    return count;
  }

  // The configuration that makes the mock's OpenCode server log to `log`
  // and play `fault`.
  void write_server_config(const std::string& log, const std::string& fault) const {
    write_config("[harness.opencode.env]\nMOCK_HTTP_CONTROL_LOG = \"" + log +
                 "\"\nMOCK_HTTP_CONTROL_FAULT = \"" + fault + "\"\n");
  }

  ProcessResult interrupt(const std::string& input) const {
    return run({"interrupt", "--session", "s1", "--input", input});
  }

  // OpenCode's pool entries are there, and none still records a server.
  void expect_servers_retired() const {
    const std::vector<fs::path> entries = pool_entries("opencode");
    EXPECT_FALSE(entries.empty());
    for (const fs::path& entry : entries) {
      EXPECT_FALSE(fs::exists(entry / "server.json")) << entry;
    }
  }

  // Interrupts the running OpenCode turn with `input`: served, and taken.
  void redirect(const std::string& input) const {
    const ProcessResult served = interrupt(input);
    EXPECT_EQ(served.exit_code, 0) << describe(served);
    EXPECT_EQ(served.out, "interrupt served via opencode-http \u00b7 redirection taken\n");
  }

  std::string m_shim;
};

TEST_F(RunControlPooled, OpenCodeTurnIsRedirectedOnThePooledServer) {
  const std::string log = path("server.log");
  write_server_config(log, "redirected-turn");
  Process running(spec(pooled_args("opencode", {"--env", "CANDIDATE_ONLY=1"})));
  ASSERT_TRUE(wait_for_text(log, "PERMISSION_ANSWERED"));

  // The server runs under the identity alone, not the run's `--env`.
  const std::vector<fs::path> entries = pool_entries("opencode");
  ASSERT_EQ(entries.size(), 1u);
  const std::vector<std::string> environ = server_environ(entries.front());
  EXPECT_TRUE(has_entry(environ, "MOCK_HTTP_CONTROL_LOG=" + log));
  EXPECT_FALSE(has_entry(environ, "CANDIDATE_ONLY=1"));

  redirect("do X instead");

  const ProcessResult result = running.finish();
  ASSERT_EQ(result.exit_code, 0) << describe(result);
  const nlohmann::json report = report_of(result);
  ASSERT_EQ(report.at("results").size(), 1u);
  const nlohmann::json& opencode = report.at("results").at(0);
  EXPECT_EQ(opencode.at("status"), "ok") << opencode.dump();
  EXPECT_EQ(opencode.at("text"), "redirected");
  EXPECT_EQ(opencode.at("text_source"), "http:opencode-http");
  EXPECT_EQ(opencode.at("session_id"), "ses_mock");
  const nlohmann::json control = report.at("control");
  EXPECT_EQ(control.at("mechanism"), "opencode-http");
  ASSERT_EQ(control.at("interrupts").size(), 1u);
  EXPECT_EQ(control.at("interrupts").at(0).at("outcome"), "served");
  EXPECT_EQ(control.at("interrupts").at(0).at("redirected"), true);

  // The redirection went to the server as the session's next prompt.
  const std::string server_log = read_text(log).value_or("");
  const std::size_t interrupted = server_log.find("/abort?directory=");
  EXPECT_NE(interrupted, std::string::npos) << server_log;
  EXPECT_NE(server_log.find("do X instead", interrupted), std::string::npos) << server_log;
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path())));
}

// An interrupt that comes while the server still sets the turn up is held
// back until the turn's answer opens: OpenCode 1.19 interrupted in its
// set-up breaks, and the mock's slow-setup server does the same. The
// redirection then runs, and the text is its answer alone. Until it is
// sent (the mock holds the set-up until the gate file exists), a further
// interrupt, with a redirection or without, is refused and never reaches
// the server.
TEST_F(RunControlPooled, OpenCodeEarlyRedirectionWaitsForTheAnswerToOpen) {
  const struct {
    std::string name;
    std::optional<Args> second;  // the further interrupt's arguments
  } cases[] = {
      {"alone", std::nullopt},
      {"then a redirection", Args{"--input", "againB"}},
      {"then a bare interrupt", Args{}},
  };
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    SCOPED_TRACE(cases[n].name);
    fs::remove_all(path("state/tallyforge/sessions"));
    // A log and gate of its own give each case a server of its own.
    const std::string log = path("server" + std::to_string(n) + ".log");
    const std::string gate = path("gate" + std::to_string(n));
    write_config("[harness.opencode.env]\nMOCK_HTTP_CONTROL_LOG = \"" + log +
                 "\"\nMOCK_HTTP_CONTROL_FAULT = \"slow-setup\"\nMOCK_INTERRUPT_GATE = \"" + gate +
                 "\"\n");
    Process running(spec(pooled_args("opencode")));
    ASSERT_TRUE(wait_for_text(log, "/prompt_async?"));
    redirect("againA");
    if (cases[n].second) {
      Args args = {"interrupt", "--session", "s1"};
      args.insert(args.end(), cases[n].second->begin(), cases[n].second->end());
      const ProcessResult refused = run(args);
      EXPECT_EQ(refused.exit_code, 1) << describe(refused);
      EXPECT_EQ(refused.out, k_redirection_waiting_refusal);
    }
    write_text(gate, "");

    const ProcessResult result = running.finish();
    ASSERT_EQ(result.exit_code, 0) << describe(result);
    const nlohmann::json report = report_of(result);
    const nlohmann::json& opencode = report.at("results").at(0);
    EXPECT_EQ(opencode.at("status"), "ok") << opencode.dump();
    EXPECT_EQ(opencode.at("text"), "redirected");
    const nlohmann::json& records = report.at("control").at("interrupts");
    ASSERT_EQ(records.size(), cases[n].second ? 2u : 1u) << records.dump();
    EXPECT_EQ(records.at(0).at("redirected"), true);
    EXPECT_FALSE(records.at(0).contains("redirection_lost")) << records.dump();
    if (cases[n].second) {
      EXPECT_EQ(records.at(1).at("reason"), "no_active_turn");
    }
    const std::string server_log = read_text(log).value_or("");
    const std::size_t opened = server_log.find("ANSWER_OPENED");
    ASSERT_NE(opened, std::string::npos) << server_log;
    const std::size_t interrupted = server_log.find("/abort?directory=");
    EXPECT_GT(interrupted, opened) << server_log;
    EXPECT_EQ(count_of(server_log, "/abort?directory="), 1u) << server_log;
    EXPECT_NE(server_log.find("againA", interrupted), std::string::npos) << server_log;
    EXPECT_EQ(server_log.find("againB"), std::string::npos) << server_log;
  }
}

// A prompt the server takes and goes idle on without an answer never ran:
// the turn fails, whatever the server said after, and the server is
// stopped rather than left for the next run. A redirection that goes that
// way is reported lost. A deadline that stops the turn in its set-up
// leaves the server as broken, so it is stopped too.
TEST_F(RunControlPooled, OpenCodeTurnThatNeverRanFailsAndRetiresTheServer) {
  const std::string log = path("server.log");
  // The attempt failed as never ran and no pool entry still records the
  // server; the report is returned.
  const auto never_ran = [this](const ProcessResult& result) {
    EXPECT_EQ(result.exit_code, 1) << describe(result);
    nlohmann::json report = report_of(result);
    const nlohmann::json& opencode = report.at("results").at(0);
    EXPECT_EQ(opencode.at("status"), "nonzero") << opencode.dump();
    EXPECT_EQ(opencode.at("error"),
              "the control server went idle without taking the prompt to the model");
    EXPECT_TRUE(opencode.at("text").is_null()) << opencode.dump();
    expect_servers_retired();
    return report;
  };
  {
    SCOPED_TRACE("the prompt");
    write_server_config(log, "idle-without-answer");
    never_ran(run(pooled_args("opencode")));
  }
  {
    SCOPED_TRACE("the redirection");
    fs::remove(log);
    fs::remove_all(path("state/tallyforge/sessions"));
    write_server_config(log, "lost-redirect");
    Process running(spec(pooled_args("opencode")));
    ASSERT_TRUE(wait_for_text(log, "PERMISSION_ANSWERED"));
    redirect("do X instead");
    const nlohmann::json report = never_ran(running.finish());
    const nlohmann::json& record = report.at("control").at("interrupts").at(0);
    EXPECT_EQ(record.at("redirected"), true);
    EXPECT_EQ(record.at("redirection_lost"), true);
  }
  {
    SCOPED_TRACE("a deadline during the set-up");
    fs::remove(log);
    fs::remove_all(path("state/tallyforge/sessions"));
    // The set-up lasts until a gate the test never opens, so the deadline
    // strikes in it however long the server itself takes to come up.
    write_config("[harness.opencode.env]\nMOCK_HTTP_CONTROL_LOG = \"" + log +
                 "\"\nMOCK_HTTP_CONTROL_FAULT = \"slow-setup\"\nMOCK_INTERRUPT_GATE = \"" +
                 path("gate") + "\"\n");
    const ProcessResult result = run(pooled_args("opencode", {"--timeout", "5"}));
    EXPECT_EQ(result.exit_code, 1) << describe(result);
    EXPECT_EQ(report_of(result).at("results").at(0).at("status"), "timeout");
    const std::string server_log = read_text(log).value_or("");
    EXPECT_NE(server_log.find("/prompt_async?"), std::string::npos) << server_log;
    EXPECT_EQ(server_log.find("ANSWER_OPENED"), std::string::npos) << server_log;
    expect_servers_retired();
  }
}

// An event stream that closes once the interrupt is served leaves the
// redirection it took unsent: the attempt fails, the interrupt record says
// the redirection was lost, and the interrupted prompt's answer is not the
// text.
TEST_F(RunControlPooled, OpenCodeStreamClosingBeforeItsRedirectionReportsItLost) {
  const std::string log = path("server.log");
  write_server_config(log, "close-after-interrupt");
  Process running(spec(pooled_args("opencode")));
  ASSERT_TRUE(wait_for_text(log, "PERMISSION_ANSWERED"));
  redirect("do X instead");

  const ProcessResult result = running.finish();
  EXPECT_EQ(result.exit_code, 1) << describe(result);
  const nlohmann::json report = report_of(result);
  const nlohmann::json& opencode = report.at("results").at(0);
  EXPECT_EQ(opencode.at("status"), "nonzero") << opencode.dump();
  EXPECT_EQ(opencode.at("error"),
            "the control server closed the event stream before the turn ended");
  EXPECT_TRUE(opencode.at("text").is_null()) << opencode.dump();
  const nlohmann::json& records = report.at("control").at("interrupts");
  ASSERT_EQ(records.size(), 1u) << records.dump();
  EXPECT_EQ(records.at(0).at("redirected"), true);
  EXPECT_EQ(records.at(0).at("redirection_lost"), true);
}

// An OpenCode session goes on in one conversation whether its runs are
// controlled or not: a controlled turn runs on the server's session routes
// whose conversations `opencode run --session` continues, a later
// controlled run goes on in the stored session rather than opening one,
// and a headless run resumes the session a controlled turn started, as one
// started headlessly goes on under control.
TEST_F(RunControlPooled, OpenCodeSessionGoesOnWithAndWithoutControl) {
  const std::string log = path("server.log");
  const std::string work = path("work");
  const std::string opencode_reply =
      R"({"type":"text","sessionID":"ses_mock","part":{"type":"text","text":"headless"}})";
  const auto session_of = [](const ProcessResult& result) {
    EXPECT_EQ(result.exit_code, 0) << describe(result);
    EXPECT_EQ(result.err, "");
    return report_of(result).at("session");
  };
  const auto headless = [&] {
    write_config("");
    return run({"run", "--format", "json", "--session", "s1", "--harness", "opencode", "--bin",
                "opencode=" + m_shim, "--prompt", "headless task"},
               {{"MOCK_STDOUT", opencode_reply}, {"MOCK_ARGV_FILE", path("argv")}});
  };
  const auto controlled = [&] {
    write_server_config(log, "slow-turn");
    const ProcessResult result = run(pooled_args("opencode", {"--model", "loop/fake"}));
    // The server ends soon after its one turn; the next run starts another.
    EXPECT_TRUE(nothing_left());
    return result;
  };

  // Started under control: no warning, and the turn ran on `/session`.
  const nlohmann::json first = session_of(controlled());
  EXPECT_EQ(first.at("phase"), "create");
  EXPECT_EQ(first.at("token"), "ses_mock");
  const std::string opened = read_text(log).value_or("");
  EXPECT_NE(opened.find("POST /session?directory=" + work +
                        " HTTP/1.1 {\"model\":{\"id\":\"fake\",\"providerID\":\"loop\"}}\n"),
            std::string::npos)
      << opened;
  EXPECT_NE(opened.find("POST /session/ses_mock/prompt_async?directory=" + work +
                        " HTTP/1.1 {\"model\":{\"modelID\":\"fake\",\"providerID\":\"loop\"},"
                        "\"parts\":[{\"text\":\"first task\",\"type\":\"text\"}]}\n"),
            std::string::npos)
      << opened;

  // Continued under control: the stored session is looked up, not opened.
  fs::remove(log);
  const nlohmann::json second = session_of(controlled());
  EXPECT_EQ(second.at("phase"), "continue");
  EXPECT_EQ(second.at("token"), "ses_mock");
  const std::string continued = read_text(log).value_or("");
  EXPECT_EQ(continued.find("POST /session?"), std::string::npos) << continued;
  EXPECT_NE(continued.find("GET /session/ses_mock?directory=" + work + " HTTP/1.1 \n"),
            std::string::npos)
      << continued;
  EXPECT_NE(continued.find("POST /session/ses_mock/prompt_async?"), std::string::npos) << continued;

  // Continued headlessly: `opencode run --session` of the same session.
  const nlohmann::json third = session_of(headless());
  EXPECT_EQ(third.at("phase"), "continue");
  // The prompt goes on standard input, so the session id is the last word.
  EXPECT_TRUE(read_text(path("argv")).value_or("").ends_with("\n--session\nses_mock"))
      << read_text(path("argv")).value_or("");

  // And under control again, after the headless turn.
  fs::remove(log);
  const nlohmann::json fourth = session_of(controlled());
  EXPECT_EQ(fourth.at("phase"), "continue");
  EXPECT_NE(read_text(log).value_or("").find("GET /session/ses_mock?"), std::string::npos);
}

// Crush's turn runs on the stub driver's unix socket in its pool entry; the
// redirection is submitted when the cancelled turn goes idle. The stub
// lets the turn go idle only once the interrupt was answered, so the
// redirection is due by then.
TEST_F(RunControlPooled, CrushTurnIsRedirectedOnItsPooledSocket) {
  const std::string log = path("crush.log");
  const std::string released = path("crush.released");
  const std::string driver = TALLYFORGE_CRUSH_SERVER_DRIVER;
  const Args args = {"run",      "--format",   "json",  "--control",       "--session",
                     "s1",       "--harness",  "crush", "--bin",           "crush=" + driver,
                     "--prompt", "first task", "--env", "CANDIDATE_ONLY=1"};
  Process running(spec(args, {{"CRUSH_STUB_LOG", log}, {"CRUSH_STUB_HOLD", released}}));
  ASSERT_TRUE(wait_for_text(log, "TURN_HELD"));

  const ProcessResult served = interrupt("do X instead");
  EXPECT_EQ(served.exit_code, 0) << describe(served);
  EXPECT_EQ(served.out, "interrupt served via crush-http \u00b7 redirection taken\n");
  write_text(released, "");

  const ProcessResult result = running.finish();
  ASSERT_EQ(result.exit_code, 0) << describe(result);
  const nlohmann::json report = report_of(result);
  ASSERT_EQ(report.at("results").size(), 1u);
  const nlohmann::json& crush = report.at("results").at(0);
  EXPECT_EQ(crush.at("status"), "ok") << crush.dump();
  EXPECT_EQ(crush.at("session_id"), "ses-1");
  // Crush's events carry no answer, and the events themselves are none.
  EXPECT_TRUE(crush.at("text_source").is_null()) << crush.dump();
  EXPECT_TRUE(crush.at("text").is_null());
  EXPECT_EQ(crush.at("stdout"),
            "{\"type\":\"message\",\"payload\":{}}\n{\"type\":\"run_complete\"}\n"
            "{\"type\":\"message\",\"payload\":{}}\n{\"type\":\"run_complete\"}");
  const std::vector<fs::path> entries = pool_entries("crush");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(crush.at("command"),
            nlohmann::json::array(
                {driver, "server", "-H", "unix://" + (entries.front() / "server.sock").string()}));
  nlohmann::json control = report.at("control");
  for (nlohmann::json& record : control.at("interrupts")) {
    EXPECT_TRUE(record.value("at", "").ends_with("Z")) << record.dump();
    record.erase("at");
  }
  EXPECT_EQ(
      control,
      (nlohmann::json{
          {"socket", socket_path()},
          {"mechanism", "crush-http"},
          {"interrupts", {{{"outcome", "served"}, {"verb", "interrupt"}, {"redirected", true}}}}}));

  // The server saw the prompt, the session's cancel, then the redirection
  // as the session's next prompt; never the run's `--env`.
  const std::string server_log = read_text(log).value_or("");
  const std::size_t prompted = server_log.find("\"prompt\":\"first task\"");
  const std::size_t cancelled = server_log.find("/agent/sessions/ses-1/cancel?client_id=");
  const std::size_t redirected = server_log.find("\"prompt\":\"do X instead\"");
  EXPECT_LT(prompted, cancelled) << server_log;
  EXPECT_LT(cancelled, redirected) << server_log;
  EXPECT_NE(redirected, std::string::npos) << server_log;
  const std::vector<std::string> environ = server_environ(entries.front());
  EXPECT_TRUE(has_entry(environ, "CRUSH_STUB_LOG=" + log));
  EXPECT_FALSE(has_entry(environ, "CANDIDATE_ONLY=1"));

  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path())));
  const ProcessResult late = interrupt("do X instead");
  EXPECT_EQ(late.exit_code, 1) << describe(late);
  EXPECT_EQ(late.out, "interrupt refused (not_running): no run is listening on `" + socket_path() +
                          "` (No such file or directory (os error 2)). Suggestion: start the "
                          "run with `--control --session <NAME>`\n");
}

// Two identities of one harness never share a server: the variant's runs
// under its own environment, and the plain one's never sees it.
TEST_F(RunControlPooled, VariantLeasesItsOwnServerUnderItsEnvironment) {
  const std::string plain_log = path("plain.log");
  const std::string work_log = path("work.log");
  write_config("[harness.opencode.env]\nMOCK_HTTP_CONTROL_LOG = \"" + plain_log +
               "\"\nMOCK_HTTP_CONTROL_FAULT = \"slow-turn\"\n"
               "[harness.opencode.variant.work.env]\nMOCK_HTTP_CONTROL_LOG = \"" +
               work_log + "\"\nWORK_ACCOUNT = \"work-credentials\"\n");
  const ProcessResult plain = run(pooled_args("opencode"));
  ASSERT_EQ(plain.exit_code, 0) << describe(plain);
  EXPECT_EQ(report_of(plain).at("results").at(0).at("text"), "slow controlled answer");

  fs::remove_all(path("state/tallyforge/sessions"));
  Process running(spec(pooled_args("opencode:work")));
  ASSERT_TRUE(wait_for_text(work_log, "PERMISSION_ANSWERED"));
  const std::vector<fs::path> entries = pool_entries("opencode");
  ASSERT_EQ(entries.size(), 2u);
  std::size_t carrying = 0;
  for (const fs::path& entry : entries) {
    if (has_entry(server_environ(entry), "WORK_ACCOUNT=work-credentials")) ++carrying;
  }
  EXPECT_EQ(carrying, 1u);
  const ProcessResult work = running.finish();
  ASSERT_EQ(work.exit_code, 0) << describe(work);
  EXPECT_EQ(report_of(work).at("results").at(0).at("status"), "ok");
  EXPECT_EQ(read_text(plain_log).value_or("").find("WORK_ACCOUNT"), std::string::npos);
}

// An OpenCode entry's name depends on the harness's identity alone, so
// another user can make it first, with its "leases" leading into the
// victim's files: such an entry is refused before anything in it is read
// or removed.
TEST_F(RunControlPooled, EntryMadeByAnotherUserIsRefusedBeforeItIsRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make a directory another user's";
  write_config("[harness.opencode.env]\nMOCK_HTTP_CONTROL_LOG = \"" + path("server.log") +
               "\"\nMOCK_HTTP_CONTROL_FAULT = \"slow-turn\"\n");
  const ProcessResult first = run(pooled_args("opencode"));
  ASSERT_EQ(first.exit_code, 0) << describe(first);
  const std::vector<fs::path> entries = pool_entries("opencode");
  ASSERT_EQ(entries.size(), 1u);
  const fs::path entry = entries.front();
  for (const pid_t pid : marked_processes()) ::kill(pid, SIGKILL);
  ASSERT_TRUE(nothing_left());

  const fs::path documents = path("documents");
  fs::create_directories(documents);
  for (const char* name : {"precious.txt", "notes.lease", "1-x.lease"}) {
    write_text((documents / name).string(), "mine");
  }
  fs::remove_all(entry / "leases");
  fs::create_directory_symlink(documents, entry / "leases");
  ::chmod(entry.c_str(), 0777);
  ASSERT_EQ(::chown(entry.c_str(), 65534, 65534), 0);
  // The second run opens a session of its own.
  fs::remove_all(path("state/tallyforge/sessions/" + project_slug_of(path("work"))));

  const ProcessResult refused = run(pooled_args("opencode"));
  EXPECT_EQ(refused.exit_code, 1) << describe(refused);
  const std::string error = report_of(refused).at("results").at(0).value("error", "");
  EXPECT_NE(error.find("refusing the pool directory " + entry.string() +
                       ": it belongs to uid 65534, not to this user (uid 0)"),
            std::string::npos)
      << error;
  for (const char* name : {"precious.txt", "notes.lease", "1-x.lease"}) {
    EXPECT_EQ(read_text((documents / name).string()), "mine") << name;
  }
  EXPECT_TRUE(fs::is_symlink(entry / "leases"));
}

// What the turn cannot carry is refused before a server is leased.
TEST_F(RunControlPooled, RequestsTheServerCannotTakeAreRefusedBeforeItStarts) {
  const std::string log = path("server.log");
  write_config("[harness.opencode.env]\nMOCK_HTTP_CONTROL_LOG = \"" + log + "\"\n");
  const ProcessResult result = run(pooled_args("opencode", {"--model", "claude-haiku-4-5"}));
  EXPECT_EQ(result.exit_code, 1) << describe(result);
  const nlohmann::json opencode = report_of(result).at("results").at(0);
  EXPECT_EQ(opencode.at("status"), "spawn-error");
  EXPECT_EQ(opencode.at("error"),
            "a controlled `opencode` turn names its model in every prompt it sends, and that "
            "route takes a provider and an id: `--model claude-haiku-4-5` names no provider. Use "
            "the fully-qualified `<provider>/<model>` form (e.g. `anthropic/claude-haiku-4-5`), "
            "the same id `opencode run --model` takes");
  EXPECT_EQ(opencode.at("command"), nlohmann::json::array({m_shim}));
  EXPECT_FALSE(read_text(log)) << "a server started";
  EXPECT_TRUE(pool_entries("opencode").empty());
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path())));

  // Crush has no plan mode: the run is refused before the socket or a
  // server.
  const ProcessResult crush =
      run({"run", "--control", "--session", "s1", "--harness", "crush", "--bin", "crush=" + m_shim,
           "--mode", "plan", "--prompt", "first task"});
  EXPECT_EQ(crush.exit_code, 2) << describe(crush);
  // The session is bound (with its warning) before the mode is checked.
  EXPECT_EQ(crush.err,
            "tallyforge: warning: session `s1` starts a NEW conversation on `crush`, and its "
            "control mechanism `crush-http` implements no resume request \u2014 so the next "
            "`--control --session s1` turn will be refused rather than silently starting over. "
            "Mechanisms that continue a session under --control: claude-code, codex, opencode\n"
            "tallyforge: harness `crush` does not support `--mode plan`. supported modes: "
            "default, bypass\n");
  EXPECT_FALSE(fs::exists(pool()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path())));
}

// A server that dies before it answers is replaced once; when the
// replacement dies too, the turn never started.
TEST_F(RunControlPooled, ServerDyingTwiceBeforeItAnswersEndsAsSpawnError) {
  const std::string log = path("server.log");
  write_server_config(log, "first-candidate-dies");
  const ProcessResult result = run(pooled_args("opencode"));
  EXPECT_EQ(result.exit_code, 1) << describe(result);
  const nlohmann::json opencode = report_of(result).at("results").at(0);
  EXPECT_EQ(opencode.at("status"), "spawn-error");
  EXPECT_TRUE(opencode.at("error").get<std::string>().starts_with(
      "the control server exited before it answered: "))
      << opencode.dump();
  EXPECT_EQ(opencode.at("command"), nlohmann::json::array({m_shim}));
  EXPECT_EQ(count_of(read_text(log).value_or(""), "LAUNCHED first-candidate-dies"), 2u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path())));
  // The launch that never came up left no empty entry behind.
  EXPECT_TRUE(pool_entries("opencode").empty());
}

// A deadline that strikes while the server is still starting (it listens,
// so each probe waits for an answer that does not come) ends the attempt
// as a timeout, as one in the turn does; so does the next run's, which
// finds that server still starting. No probe outlasts the deadline, and a
// probe that got no answer is not called cut short.
TEST_F(RunControlPooled, DeadlineWhileTheServerStartsIsATimeout) {
  const std::string log = path("server.log");
  write_server_config(log, "slow-start");
  for (const char* run_name : {"the run that starts the server", "a run that finds it starting"}) {
    SCOPED_TRACE(run_name);
    fs::remove_all(path("state/tallyforge/sessions"));
    const ProcessResult result = run(pooled_args("opencode", {"--timeout", "1"}));
    EXPECT_EQ(result.exit_code, 1) << describe(result);
    const nlohmann::json opencode = report_of(result).at("results").at(0);
    EXPECT_EQ(opencode.at("status"), "timeout") << opencode.dump();
    const std::string error = opencode.at("error").get<std::string>();
    EXPECT_TRUE(
        error.starts_with("harness `opencode` hit its tallyforge deadline: the control "
                          "server did not answer within 1s: "))
        << error;
    EXPECT_EQ(error.find("cut short"), std::string::npos) << error;
  }
  // One server: the second run joined the first one's.
  ASSERT_TRUE(wait_for_text(log, "LAUNCHED slow-start"));
  EXPECT_EQ(count_of(read_text(log).value_or(""), "LAUNCHED slow-start"), 1u);
}

// `--mock-harness` plays the turn on a pooled server of its own: the mock
// switch reaches the server, and a mocked server is never the one a real
// harness started (nor replaces it).
TEST_F(RunControlPooled, MockedOpenCodeRunsOnAServerOfItsOwn) {
  const std::string log = path("server.log");
  write_server_config(log, "slow-turn");
  const ProcessResult real = run(pooled_args("opencode"));
  ASSERT_EQ(real.exit_code, 0) << describe(real);
  const std::vector<fs::path> real_entries = pool_entries("opencode");
  ASSERT_EQ(real_entries.size(), 1u);

  fs::remove_all(path("state/tallyforge/sessions"));
  const ProcessResult mocked =
      run({"run", "--format", "json", "--control", "--session", "s1", "--harness", "opencode",
           "--mock-harness", "opencode", "--prompt", "first task"});
  ASSERT_EQ(mocked.exit_code, 0) << describe(mocked);
  const nlohmann::json opencode = report_of(mocked).at("results").at(0);
  EXPECT_EQ(opencode.at("status"), "ok") << opencode.dump();
  EXPECT_EQ(opencode.at("text"), "slow controlled answer");
  EXPECT_EQ(opencode.at("command").at(0), TALLYFORGE_BINARY);

  const std::vector<fs::path> entries = pool_entries("opencode");
  ASSERT_EQ(entries.size(), 2u);
  for (const fs::path& entry : entries) {
    SCOPED_TRACE(entry.string());
    const bool is_real = entry == real_entries.front();
    // The real one's record still names the shim it was started through.
    const std::optional<std::string> record = read_text((entry / "server.json").string());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->find(m_shim) != std::string::npos, is_real) << *record;
  }
}

// A signal and a deadline each end the turn on the server with one
// interrupt there, and are reported as what they were.
// A SIGINT during a held Crush turn cancels it on the server once; the
// hold file exists from the start, so the stub lets the turn go idle as
// soon as the cancel arrives.
TEST_F(RunControlPooled, SignalCancelsACrushTurnOnItsServerOnce) {
  const std::string log = path("crush.log");
  const std::string released = path("crush.released");
  write_text(released, "");
  const std::string driver = TALLYFORGE_CRUSH_SERVER_DRIVER;
  const Args args = {"run",      "--format",  "json",  "--control", "--session",
                     "s1",       "--harness", "crush", "--bin",     "crush=" + driver,
                     "--prompt", "first task"};
  Process running(spec(args, {{"CRUSH_STUB_LOG", log}, {"CRUSH_STUB_HOLD", released}}));
  ASSERT_TRUE(wait_for_text(log, "TURN_HELD"));
  ASSERT_EQ(::kill(running.pid(), SIGINT), 0);
  const ProcessResult result = running.finish();
  EXPECT_EQ(result.exit_code, 1) << describe(result);
  EXPECT_EQ(report_of(result).at("results").at(0).at("status"), "cancelled");
  EXPECT_EQ(count_of(read_text(log).value_or(""), "/cancel"), 1u) << read_text(log).value_or("");
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path())));
}

TEST_F(RunControlPooled, SignalAndDeadlineInterruptTheServerTurnOnce) {
  const std::string log = path("server.log");
  write_config("[harness.opencode.env]\nMOCK_HTTP_CONTROL_LOG = \"" + log + "\"\n");
  {
    SCOPED_TRACE("SIGINT");
    Process running(spec(pooled_args("opencode")));
    ASSERT_TRUE(wait_for_text(log, "PERMISSION_ANSWERED"));
    ASSERT_EQ(::kill(running.pid(), SIGINT), 0);
    const ProcessResult result = running.finish();
    EXPECT_EQ(result.exit_code, 1) << describe(result);
    EXPECT_EQ(report_of(result).at("results").at(0).at("status"), "cancelled");
    EXPECT_EQ(count_of(read_text(log).value_or(""), "/abort?directory="), 1u);
  }
  {
    SCOPED_TRACE("deadline");
    for (const pid_t pid : marked_processes()) ::kill(pid, SIGKILL);
    ASSERT_TRUE(nothing_left());
    fs::remove(log);
    fs::remove_all(path("state/tallyforge/sessions"));
    const ProcessResult result =
        run(pooled_args("opencode", {"--timeout", test_support::scaled_seconds(3)}));
    EXPECT_EQ(result.exit_code, 1) << describe(result);
    EXPECT_EQ(report_of(result).at("results").at(0).at("status"), "timeout");
    EXPECT_EQ(count_of(read_text(log).value_or(""), "/abort?directory="), 1u);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path())));
}

}  // namespace
}  // namespace tallyforge::e2e
