// `tallyforge usage` end to end: fake harness executables (shell wrappers
// around the built-in mock harness) on the test's search path, a loopback
// stub standing in for the Copilot API, and a check that nothing the probes
// started is left running.
//
// The scrubbed environment of the fixture carries no GitHub token, so the
// Copilot probe never contacts anything unless a test hands it a token
// together with its own loopback base.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "tests/e2e/run_fixture.hpp"

namespace tallyforge::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the `usage` command as a child process and compares its report, messages and exit code with
// fixed expectations. The constants are canned probe answers, which `fake` wraps into shell
// scripts under `bin`; `usage` puts that directory first on PATH and starts the command. Each
// wrapper appends to one shared `starts` file, which tests read back to count probes and check
// their order. Fakes must therefore be in place before `usage` is called. For Copilot, a socket
// thread serves a single reply and keeps the request for the test to inspect.
constexpr const char* k_claude_ok =
    R"({"type":"control_response","response":{"subtype":"success","request_id":"tallyforge-usage-1","response":{"subscription_type":"max","rate_limits_available":true,"rate_limits":{"five_hour":{"utilization":12.5}}}}})";
// Claims that rate limits are available but carries none. This differs from the answer with
// `rate_limits_available` false further down, which the report turns into a definite
// `unavailable`; this one makes the command ask again.
constexpr const char* k_claude_empty =
    R"({"type":"control_response","response":{"subtype":"success","request_id":"tallyforge-usage-1","response":{"subscription_type":"max","rate_limits_available":true,"rate_limits":null}}})";
// Two replies on separate lines, matched to their requests by `id`; the quota is in the second.
// The 300 minutes here become 300 * 60 = 18000 in the report's `window_seconds`.
constexpr const char* k_codex_answers =
    "{\"id\":1,\"result\":{}}\n"
    R"({"id":2,"result":{"rateLimits":{"planType":"pro","primary":{"usedPercent":40,"windowDurationMins":300}},"rateLimitResetCredits":{"availableCount":0}}})";
constexpr const char* k_cursor_about = R"({"subscriptionTier":"Pro"})";

class UsageTest : public RunTest {
 protected:
  // The base fixture is set up first because `path` and `write_config` belong to it. The `work`
  // variant's CODEX_HOME of `/w` is what VariantsAreIdentitiesOfTheirOwn expects back as that
  // identity's selector.
  void SetUp() override {
    RunTest::SetUp();
    fs::create_directory(path("bin"));
    // No shared model catalog: the fake codex only answers the probe.
    write_config(
        "[harness.codex]\nshared_model_catalog = false\n"
        "[harness.codex.variant.work]\nenv = { CODEX_HOME = \"/w\" }\n");
  }

  // A fake harness executable: logs its start and end, then runs the mock
  // harness with `variables`.
  void fake(const std::string& name,
            const std::vector<std::pair<std::string, std::string>>& variables) const {
    // Opens the script with a line that appends to the log. Using `>>` lets wrappers that run at
    // the same time share one file, and the file does not exist until some fake has run.
    std::string text = "#!/bin/sh\necho \"start " + name + "\" >> " + path("starts") + "\n";
    text += "export TALLYFORGE_INTERNAL_MOCK_HARNESS=1\n";
    // Values are put between single quotes so that the shell leaves the JSON's double quotes
    // alone. A value must not contain a single quote itself, or the script would break.
    for (const auto& [key, value] : variables) text += "export " + key + "='" + value + "'\n";
    // The binary is run as a child, not with `exec`, because the wrapper still has to log its end.
    // The exit status is saved at once, since the `echo` that follows would overwrite `$?`, and is
    // then passed on to the caller.
    text += std::string("\"") + TALLYFORGE_BINARY + "\" \"$@\"\nstatus=$?\n";
    text += "echo \"end " + name + "\" >> " + path("starts") + "\nexit $status\n";
    write_text(path("bin/" + name), text);
    fs::permissions(path("bin/" + name), fs::perms::owner_all);
  }

  // Covers just the three harnesses whose probes start an executable here. The default sweep
  // reports the other five without any fake, so a complete run logs three starts and three ends.
  void all_fakes() const {
    fake("claude", {{"MOCK_REPLY_AFTER_LINES", "1"}, {"MOCK_STDOUT", k_claude_ok}});
    fake("codex", {{"MOCK_REPLY_AFTER_LINES", "3"}, {"MOCK_STDOUT", k_codex_answers}});
    fake("cursor-agent", {{"MOCK_STDOUT", k_cursor_about}, {"MOCK_PRESERVE_STDOUT", "1"}});
  }

  // Takes `env` by value so that PATH can be added without touching the caller's list. Fakes
  // shadow programs of the same name in the system directories, which stay on the path. The
  // leftover-process check is non-fatal, so the result still reaches the test and every call
  // through here is covered.
  ProcessResult usage(const Args& args, Env env = {}) const {
    env.push_back({"PATH", path("bin") + ":/usr/bin:/bin"});
    Args full = {"usage"};
    full.insert(full.end(), args.begin(), args.end());
    ProcessResult result = run(full, env);
    EXPECT_TRUE(nothing_left());
    return result;
  }
};

TEST_F(UsageTest, DefaultSweepProbesEveryHarnessInTwoWaves) {
  all_fakes();
  const ProcessResult result = usage({"--format", "json"});
  ASSERT_EQ(result.exit_code, 0) << describe(result);
  EXPECT_EQ(result.err, "");
  const json report = report_of(result);
  EXPECT_EQ(report["schema_version"], "0.1");
  const json& ids = report["identities"];
  ASSERT_EQ(ids.size(), 8u);
  // Entries must come in this order however the probes overlap, and the numeric indexes below
  // depend on it: 0 is claude-code, 1 codex, 2 opencode, 4 qwen, 6 copilot and 7 cursor.
  const std::vector<std::string> order = {"claude-code", "codex", "opencode", "goose",
                                          "qwen",        "crush", "copilot",  "cursor"};
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(ids[i]["harness"], order[i]);
  EXPECT_EQ(ids[0]["availability"]["windows"][0]["usage"]["used_percent"], 12.5);
  EXPECT_EQ(ids[0]["plan"], "max");
  EXPECT_EQ(ids[1]["availability"]["windows"][0]["window_seconds"], 18000);
  EXPECT_EQ(ids[1]["reset_credits"], json::parse(R"({"state":"reported","available_count":0})"));
  EXPECT_EQ(ids[2]["availability"]["reason"], "no_plan_quota");
  EXPECT_EQ(ids[4]["availability"]["reason"], "no_headroom_reader");
  // Here `reason` is an object with a `message`, while the entries above have a plain string code.
  // The token variables are listed in the message, so a change to that list changes this text.
  EXPECT_EQ(ids[6]["availability"]["reason"]["message"],
            "no GitHub token to read Copilot quota with: set one of COPILOT_GITHUB_TOKEN, "
            "GH_TOKEN, GITHUB_TOKEN. Copilot's own stored OAuth login lives in the OS keyring, "
            "which tallyforge cannot read");
  EXPECT_EQ(ids[7]["plan"], "Pro");

  // The second wave (cursor) starts only after the first one ended.
  const std::vector<std::string> log = lines_of(read_text(path("starts")).value_or(""));
  // Three fakes with a start and an end each make six lines. The first four are left unchecked
  // because claude and codex run in the same wave and may interleave; only cursor's pair has a
  // fixed place, at the end.
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[4], "start cursor-agent");
  EXPECT_EQ(log[5], "end cursor-agent");
}

TEST_F(UsageTest, NeverMoreThanFourProbesAtOnce) {
  // Six identities are two more than the limit, so some have to wait. They are variants of one
  // harness, which lets a single fake serve them all. The catalog setting is repeated because the
  // test writes its own configuration.
  std::string config = "[harness.codex]\nshared_model_catalog = false\n";
  Args selection;
  for (int i = 0; i < 6; ++i) {
    config += "[harness.codex.variant.v" + std::to_string(i) + "]\n";
    selection.push_back("codex:v" + std::to_string(i));
  }
  write_config(config);
  fake("codex", {{"MOCK_REPLY_AFTER_LINES", "3"},
                 {"MOCK_STDOUT", k_codex_answers},
                 {"MOCK_REPLY_DELAY_MS", "300"}});
  Args args = {"--format", "json"};
  for (const std::string& s : selection) {
    args.push_back("--harness");
    args.push_back(s);
  }
  const ProcessResult result = usage(args);
  ASSERT_EQ(result.exit_code, 0) << describe(result);
  const json report = report_of(result);
  const json& ids = report["identities"];
  ASSERT_EQ(ids.size(), 6u);
  // Results follow the order of selection, v0 to v5, and not the order in which probes happened to
  // finish.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(ids[i]["variant"], "v" + std::to_string(i));
  int running = 0;
  int most = 0;
  for (const std::string& line : lines_of(read_text(path("starts")).value_or(""))) {
    // Replays the log as a counter. Four starts give 4, an end drops it to 3 and the next start
    // brings it back to 4, so the peak stays at 4. A fifth start before any end would give 5 and
    // fail.
    running += line.starts_with("start") ? 1 : -1;
    most = std::max(most, running);
  }
  EXPECT_LE(most, 4);
  // An empty log would leave the peak at 0 and satisfy the upper bound, so this makes sure that
  // probes were logged at all.
  EXPECT_GE(most, 1);
}

TEST_F(UsageTest, VariantsAreIdentitiesOfTheirOwn) {
  all_fakes();
  const ProcessResult result =
      usage({"--harness", "codex,codex:work", "--harness", "codex", "--compact"});
  ASSERT_EQ(result.exit_code, 0) << describe(result);
  const json report = report_of(result);
  const json& ids = report["identities"];
  // `codex` is named twice, once in the comma list and once by its own flag, yet gives one entry.
  // The plain harness and `codex:work` stay separate, and only the latter has a `variant` key.
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_FALSE(ids[0].contains("variant"));
  EXPECT_EQ(ids[1]["variant"], "work");
  EXPECT_EQ(ids[1]["selector"],
            json::parse(R"({"kind":"env_path","env":"CODEX_HOME","path":"/w"})"));
}

TEST_F(UsageTest, TextViewAndMissingBinary) {
  fake("cursor-agent", {{"MOCK_STDOUT", k_cursor_about}, {"MOCK_PRESERVE_STDOUT", "1"}});
  const ProcessResult result = usage({"--harness", "claude-code,goose,cursor"});
  ASSERT_EQ(result.exit_code, 0) << describe(result);
  const std::string heading = "usage as of ";
  ASSERT_TRUE(result.out.starts_with(heading)) << result.out;
  // The first line holds a time that changes with every run, so it is cut off after its prefix has
  // been checked. The rest is compared exactly, starting with the blank line before the first
  // entry.
  const std::string body = result.out.substr(result.out.find('\n') + 1);
  EXPECT_EQ(body,
            "\nclaude-code [ambient] · auth unknown\n"
            "  unknown: `claude` is not installed, so nothing could be probed\n"
            "  reset credits: unknown — not read for this harness\n"
            "\ngoose [ambient] · auth unknown\n"
            "  no headroom to report: no first-party plan quota exists to report\n"
            "  reset credits: unknown — not read for this harness\n"
            "\ncursor [ambient] · plan Pro · auth subscription\n"
            "  no headroom to report: a plan quota exists, but this CLI exposes no "
            "non-interactive reader for it\n"
            "  reset credits: unknown — not read for this harness\n");
}

// The first two answers have null `rate_limits` and only the third has a window. Six log lines, a
// start and an end for each of three runs, show that every attempt launches the executable anew.
TEST_F(UsageTest, ClaudeAsksAgainAfterAnswersWithoutSnapshot) {
  fake("claude", {{"MOCK_REPLY_AFTER_LINES", "1"},
                  {"MOCK_ATTEMPT_FILE", path("attempts")},
                  {"MOCK_STDOUT_1", k_claude_empty},
                  {"MOCK_STDOUT_2", k_claude_empty},
                  {"MOCK_STDOUT_3", k_claude_ok}});
  const ProcessResult result = usage({"--harness", "claude-code", "--format", "json"});
  ASSERT_EQ(result.exit_code, 0) << describe(result);
  const json report = report_of(result);
  const json& entry = report["identities"][0];
  EXPECT_EQ(entry["availability"]["state"], "available") << entry;
  EXPECT_EQ(lines_of(read_text(path("starts")).value_or("")).size(), 6u);
}

// No fake is installed, so nothing can be probed, and that is reported per entry instead of
// through the exit code. The `--bin` path replaces the lookup by name, which is why the message
// quotes the full path.
TEST_F(UsageTest, EveryEntryUnknownStillExitsZero) {
  const ProcessResult result =
      usage({"--harness", "claude-code,codex,cursor", "--bin", "codex=/opt/none/codex"});
  ASSERT_EQ(result.exit_code, 0) << describe(result);
  EXPECT_NE(result.out.find("  unknown: `/opt/none/codex` is not installed"), std::string::npos);
}

// Claude Code answers `get_usage` alike with an API key and with no
// credential at all. A key in the identity's environment is API-key auth;
// without one, `claude auth status` tells a key Claude Code keeps itself
// (a Console login) from no login.
TEST_F(UsageTest, ClaudeWithoutKeyOrLoginIsNotLoggedIn) {
  fake(
      "claude-usage",
      {{"MOCK_REPLY_AFTER_LINES", "1"},
       {"MOCK_STDOUT",
        R"({"type":"control_response","response":{"subtype":"success","request_id":"tallyforge-usage-1","response":{"subscription_type":null,"rate_limits_available":false,"rate_limits":null}}})"}});
  // Rows without a key depend on the printed status, and output that is not JSON counts as no
  // login. Rows with a key or token expect `api_key` although the status text is unusable. An
  // empty ANTHROPIC_API_KEY counts as unset, so the last row falls back to the status.
  const struct {
    Env env;
    const char* auth_status;  // what `claude auth status` prints
    const char* auth_mode;
    const char* reason;
  } cases[] = {
      {{}, R"({"loggedIn": false, "authMethod": "none"})", "unknown", "not_logged_in"},
      {{}, "not a status", "unknown", "not_logged_in"},
      {{}, R"({"loggedIn": true, "authMethod": "api_key"})", "api_key", "api_key_auth"},
      {{{"ANTHROPIC_API_KEY", "k"}}, "not asked", "api_key", "api_key_auth"},
      {{{"ANTHROPIC_AUTH_TOKEN", "t"}}, "not asked", "api_key", "api_key_auth"},
      {{{"ANTHROPIC_API_KEY", ""}}, R"({"loggedIn": false})", "unknown", "not_logged_in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.auth_status) + (c.env.empty() ? "" : " " + c.env[0].first));
    // The script answers `auth status` itself and hands every other call, arguments included, to
    // the `claude-usage` fake. It is rewritten for each row because the status text is baked into
    // it.
    write_text(path("bin/claude"), "#!/bin/sh\nif [ \"$1 $2\" = 'auth status' ]; then echo '" +
                                       std::string(c.auth_status) + "'; exit 0; fi\nexec '" +
                                       path("bin/claude-usage") + "' \"$@\"\n");
    fs::permissions(path("bin/claude"), fs::perms::owner_all);
    const ProcessResult result = usage({"--harness", "claude-code", "--format", "json"}, c.env);
    ASSERT_EQ(result.exit_code, 0) << describe(result);
    const json identity = report_of(result)["identities"][0];
    EXPECT_EQ(identity["auth_mode"], c.auth_mode);
    // Compares the whole object, so an additional key such as a window list would fail too.
    EXPECT_EQ(identity["availability"], json({{"state", "unavailable"}, {"reason", c.reason}}));
  }
}

TEST_F(UsageTest, ErrorsBeforeProbingExitTwo) {
  all_fakes();
  struct Case {
    Args args;
    std::string err;
  };
  // Covers an undeclared variant, a selection emptied by excluding all eight ids, an unknown id
  // and an override without `=`. Each must give exit code 2, nothing on stdout and exactly this
  // text on stderr.
  const std::vector<Case> cases = {
      {{"--harness", "codex:nope"},
       "tallyforge: unknown harness variant `codex:nope`; declare it under "
       "`[harness.codex.variant.nope]`\n"},
      {{"--exclude", "claude-code,codex,opencode,goose,qwen,crush,copilot,cursor"},
       "tallyforge: no harness selected: pass --all or --harness <id>, or set `all`/`harnesses` "
       "in tallyforge.toml (see `tallyforge list`)\n"},
      {{"--harness", "nope"},
       "tallyforge: unknown harness id `nope`. valid ids: claude-code, codex, opencode, goose, "
       "qwen, crush, copilot, cursor\n"},
      {{"--bin", "codex"},
       "tallyforge: invalid --bin override `codex`: expected the form ID=PATH\n"},
  };
  for (const Case& c : cases) {
    const ProcessResult result = usage(c.args);
    EXPECT_EQ(result.exit_code, 2) << describe(result);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
  // The fakes are installed so that a probe would leave a trace: the first one to run creates the
  // file. Its absence after all the rows shows that each error came before any launch.
  EXPECT_FALSE(read_text(path("starts"))) << "a probe ran";
}

// One HTTP answer on a loopback port, and the request that came in.
class CopilotStub {
 public:
  // The socket is listening before the thread starts and before the constructor returns, so a
  // client may connect as soon as it knows the port. The port is left at zero for `bind`, which
  // makes the system pick a free one, and `getsockname` then tells which.
  CopilotStub(std::string status_line, std::string body) {
    m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(m_socket, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    // The strings are captured by copy because the constructor's parameters are gone by the time a
    // client connects. `this` is captured too, so the object must outlive the thread, which the
    // join in the destructor ensures.
    m_thread = std::thread([this, status_line, body] {
      const int client = ::accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      char buffer[4096];
      // A request may arrive in pieces, so reading goes on until the blank line that ends the
      // headers. That is enough for a GET, which has no body here; end of input or an error also
      // ends the loop.
      while (m_request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        m_request.append(buffer, static_cast<std::size_t>(n));
      }
      const std::string reply = status_line + "\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body;
      (void)!::write(client, reply.data(), reply.size());
      ::close(client);
    });
  }
  // The shutdown wakes a thread still waiting in `accept4`, for instance when the command never
  // connected; without it the join would hang. The descriptor is closed last, once the thread can
  // no longer use it.
  ~CopilotStub() {
    ::shutdown(m_socket, SHUT_RDWR);
    m_thread.join();
    ::close(m_socket);
  }
  int port() const { return m_port; }
  const std::string& request() const { return m_request; }

 private:
  int m_socket = -1;
  int m_port = 0;
  std::string m_request;
  std::thread m_thread;
};

TEST_F(UsageTest, CopilotQuotaThroughRealCurlOnLoopback) {
  ProcessResult result;
  // Declared outside the block because the stub, and the string it owns, are destroyed at its end.
  // The request is copied out before that.
  std::string request;
  {
    CopilotStub stub("HTTP/1.1 200 OK",
                     R"({"copilot_plan":"individual","quota_snapshots":{"chat":{"unlimited":true},)"
                     R"("premium_interactions":{"percent_remaining":25}}})");
    result = usage(
        {"--harness", "copilot", "--format", "json"},
        {{"GH_TOKEN", "tok-123"},
         {"TALLYFORGE_COPILOT_API_BASE", "http://127.0.0.1:" + std::to_string(stub.port()) + "/"}});
    request = stub.request();
  }
  ASSERT_EQ(result.exit_code, 0) << describe(result);
  const json report = report_of(result);
  const json& entry = report["identities"][0];
  EXPECT_EQ(entry["selector"], json::parse(R"({"kind":"env_secret","env":"GH_TOKEN"})"));
  EXPECT_EQ(entry["plan"], "individual");
  // The reply gives what remains and the report what is used: 100 - 25 = 75. Index 1 is the
  // premium window, as the unlimited chat quota comes first.
  EXPECT_EQ(entry["availability"]["windows"][1]["usage"]["used_percent"], 75.0);
  // The base address ends in a slash, yet the path must start with a single one. The checks below
  // want the token in the request header but nowhere in the output, where the selector names only
  // its variable.
  EXPECT_TRUE(request.starts_with("GET /copilot_internal/user HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("Authorization: Bearer tok-123\r\n"), std::string::npos);
  EXPECT_NE(request.find("User-Agent: tallyforge/0.28.1\r\n"), std::string::npos);
  EXPECT_EQ(result.out.find("tok-123"), std::string::npos);
}

TEST_F(UsageTest, CopilotRefusesANonLoopbackPlainBase) {
  const ProcessResult result =
      usage({"--harness", "copilot", "--compact"},
            {{"GITHUB_TOKEN", "t"}, {"TALLYFORGE_COPILOT_API_BASE", "http://127.0.0.2"}});
  ASSERT_EQ(result.exit_code, 0) << describe(result);
  EXPECT_EQ(report_of(result)["identities"][0]["availability"]["reason"]["message"],
            "TALLYFORGE_COPILOT_API_BASE must be an HTTPS URL (plaintext http:// only for a "
            "loopback host) with no quotes, backslashes, whitespace, or control characters (got "
            "`http://127.0.0.2`)");
}

}  // namespace
}  // namespace tallyforge::e2e
