/*
 * Covers the work around a usage probe: whose identity it speaks for, the command line and request
 * it uses, which output counts as an answer, and the note given when none came. Environment
 * lookups go through a function argument, so the tests supply a fixed map instead of the real
 * process environment. The Copilot plan reports the same kind of identity selector as the general
 * lookup, and its output splitter looks for the status marker that the plan's own configuration
 * asks for.
 */
#include "core/domain/usage/probe_frame.hpp"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

namespace tallyforge::domain {
namespace {

// The map is moved into the closure, so the returned function owns its values and stays valid
// after this call. The transparent std::less<> lets find take a string_view without building a
// string.
ProcessEnvLookup fake_process(std::map<std::string, std::string, std::less<>> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ProbeFrame, IdentityEnvVar) {
  const ProcessEnvLookup process =
      fake_process({{"A", "process"}, {"B", "b"}, {"BAD", "\xff"}, {"E", ""}});
  // A is listed twice, and the later entry wins over both the earlier one and the process value.
  const std::vector<EnvVar> env = {{"A", "first"}, {"A", "second"}, {"C", ""}, {"D", "d"}};
  EXPECT_EQ(identity_env_var(env, {}, "A", process), "second");
  EXPECT_EQ(identity_env_var(env, {}, "B", process), "b");
  EXPECT_EQ(identity_env_var({{"B", ""}}, {}, "B", process), std::nullopt);  // empty hides
  // Unsetting a name beats an entry that sets it, so D is gone although env gives it a value.
  EXPECT_EQ(identity_env_var(env, {"D"}, "D", process), std::nullopt);
  // The byte 0xff is not valid UTF-8, and such a value is treated like a missing one.
  EXPECT_EQ(identity_env_var(env, {}, "BAD", process), std::nullopt);
  EXPECT_EQ(identity_env_var(env, {}, "E", process), std::nullopt);
  EXPECT_EQ(identity_env_var(env, {}, "Z", process), std::nullopt);
}

TEST(ProbeFrame, Selectors) {
  // A path variable is recorded with its value, but a token only by the variable's name, so the
  // secret does not appear in the selector.
  const ProcessEnvLookup process = fake_process({{"GITHUB_TOKEN", "t"}, {"CODEX_HOME", "/c"}});
  EXPECT_EQ(probe_identity_selector(UsageProbeKind::codex, {}, {}, process),
            IdentitySelector::env_path("CODEX_HOME", "/c"));
  EXPECT_EQ(probe_identity_selector(UsageProbeKind::codex, {}, {"CODEX_HOME"}, process),
            IdentitySelector::ambient());
  EXPECT_EQ(
      probe_identity_selector(UsageProbeKind::claude, {{"CLAUDE_CONFIG_DIR", "/x"}}, {}, process),
      IdentitySelector::env_path("CLAUDE_CONFIG_DIR", "/x"));
  EXPECT_EQ(probe_identity_selector(UsageProbeKind::copilot, {}, {}, process),
            IdentitySelector::env_secret("GITHUB_TOKEN"));
  // GH_TOKEN is preferred to the GITHUB_TOKEN that the process still has.
  EXPECT_EQ(probe_identity_selector(UsageProbeKind::copilot, {{"GH_TOKEN", "g"}}, {}, process),
            IdentitySelector::env_secret("GH_TOKEN"));
  // A variable that belongs to another harness has no influence, so Cursor stays ambient.
  EXPECT_EQ(probe_identity_selector(UsageProbeKind::cursor, {{"CODEX_HOME", "/c"}}, {}, process),
            IdentitySelector::ambient());
}

TEST(ProbeFrame, TimeoutIsCappedAtTheCeiling) {
  using namespace std::chrono;
  EXPECT_EQ(effective_timeout_seconds(seconds(5000)), 3600u);
  EXPECT_EQ(effective_timeout(seconds(5000)), seconds(3600));
  // One nanosecond above the ceiling still gives 3600; the fraction must not push the count to
  // 3601.
  EXPECT_EQ(effective_timeout_seconds(seconds(3600) + nanoseconds(1)), 3600u);
  EXPECT_EQ(effective_timeout_seconds(seconds(7)), 7u);
}

TEST(ProbeFrame, NoAnswerFailureTexts) {
  // Several causes can be present at once, and the order decides. A spawn error is reported even
  // if the attempt is also marked as timed out, and a timeout is reported even if stderr has text.
  ProbeAttempt spawn;
  spawn.spawn_error = "failed to spawn `x`: nope";
  spawn.timed_out = true;
  EXPECT_EQ(no_answer_failure(spawn, "L", 5).availability.note.text, "failed to spawn `x`: nope");
  ProbeAttempt late;
  late.timed_out = true;
  late.stderr_text = "err";
  EXPECT_EQ(no_answer_failure(late, "L", 3600).availability.note.text,
            "L did not answer within 3600s (raise --timeout if the harness is slow to start)");
  EXPECT_EQ(no_answer_failure(ProbeAttempt{}, "L", 1).availability.note.text,
            "L exited without an answer: no output");
  // The initializer runs stdout, stderr, spawn error, timed out. stderr is preferred, and its
  // first line with content is taken and trimmed. Only when stderr has nothing, as in the next
  // case, is stdout used.
  EXPECT_EQ(no_answer_failure(
                ProbeAttempt{"out line\n", "\n  \r\n  first err  \r\nsecond", {}, false}, "L", 1)
                .availability.note.text,
            "L exited without an answer: first err");
  EXPECT_EQ(
      no_answer_failure(ProbeAttempt{"\n[1,\n2]", "", {}, false}, "L", 1).availability.note.text,
      "L exited without an answer: [1,");
  const ProbeOutcome failure = no_answer_failure(ProbeAttempt{}, "L", 1);
  // The reset credits have to carry the same reason, not just the availability.
  EXPECT_EQ(failure.reset_credits.reason, UnknownReason::no_answer);
}

TEST(ProbeFrame, FirstOutputLineIsCutAt300Characters) {
  // The limit is inclusive: 300 characters pass unchanged, while 301 become 300 followed by an
  // ellipsis.
  EXPECT_EQ(first_output_line(std::string(300, 'a')), std::string(300, 'a'));
  EXPECT_EQ(first_output_line(std::string(301, 'a') + "\nnext"), std::string(300, 'a') + "…");
  // A line made up of whitespace and control characters has nothing to show and counts as no line.
  // A tab inside a line becomes a space.
  EXPECT_EQ(first_output_line("\t\x01 \n"), std::nullopt);
  EXPECT_EQ(first_output_line("a\tb\n"), "a b");
}

TEST(ProbeFrame, RetryNote) {
  const ProbeOutcome failure = probe_failure("M");
  // A count of 1 reads "once", and larger counts read "N times in a row". The part after the
  // semicolon appears only when there is a reason why no further attempt helped.
  EXPECT_EQ(retry_note(failure, 1, RetryReason::no_room).availability.note.text,
            "M (answered so once; the timeout left no room to ask again)");
  EXPECT_EQ(retry_note(failure, 2, RetryReason::no_answer).availability.note.text,
            "M (answered so 2 times in a row; a further attempt produced no answer)");
  EXPECT_EQ(retry_note(failure, 3, RetryReason::none).availability.note.text,
            "M (answered so 3 times in a row)");
  // This outcome is an answer and not a failure, so the retry count must leave its state alone.
  const ProbeOutcome other =
      unavailable_outcome(UnavailableReason::api_key_auth, AuthMode::api_key, std::nullopt);
  EXPECT_EQ(retry_note(other, 2, RetryReason::none).availability.state,
            Availability::State::unavailable);
}

TEST(ProbeFrame, ForwardableText) {
  EXPECT_TRUE(is_forwardable_text("abc-1.2_X"));
  // The last two strings hold a no-break space and the control character U+0085, so a test for
  // ASCII whitespace alone would miss them. Empty text is refused as well.
  for (const char* text : {"", "a b", "a\tb", "a\"b", "a\\b", "a\nb", "a\u00a0b", "a\u0085b"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(is_forwardable_text(text));
  }
}

TEST(ClaudeProbeFrame, ArgvRequestAndAnswerLines) {
  const std::vector<std::string> argv = claude_usage_argv("claude");
  ASSERT_EQ(argv.size(), 11u);
  // The empty argument is an element of its own. Dropping it would shift the ones behind it and
  // change the count of 11.
  EXPECT_EQ(argv[8], "");
  EXPECT_EQ(argv[10], "user");
  EXPECT_EQ(
      claude_usage_request_line(),
      R"({"request":{"subtype":"get_usage"},"request_id":"tallyforge-usage-1","type":"control_request"})"
      "\n");
  // The id has to be the one from the request line and the subtype has to be success. Spaces
  // around the object do no harm, but a reply to another request or an error is not an answer.
  EXPECT_TRUE(claude_usage_answer(
      R"(  {"type":"control_response","response":{"subtype":"success","request_id":"tallyforge-usage-1","response":{}}} )"));
  EXPECT_FALSE(claude_usage_answer(
      R"({"type":"control_response","response":{"subtype":"success","request_id":"other","response":{}}})"));
  EXPECT_FALSE(claude_usage_answer(
      R"({"type":"control_response","response":{"subtype":"error","request_id":"tallyforge-usage-1","response":{}}})"));
  EXPECT_FALSE(claude_usage_answer("not json"));
}

// What `claude auth status` printed (2.1), and what is not such a status.
TEST(ClaudeProbeFrame, AuthStatusLoggedIn) {
  EXPECT_EQ(claude_auth_status_argv("claude"),
            (std::vector<std::string>{"claude", "auth", "status"}));
  // Three outcomes are kept apart. Only an object with a boolean loggedIn gives true or false; a
  // string value, a missing key, an array or plain text gives nullopt, which means unknown and not
  // logged out.
  const struct {
    const char* output;
    std::optional<bool> logged_in;
  } cases[] = {
      {"{\n  \"loggedIn\": false,\n  \"authMethod\": \"none\"\n}\n", false},
      {R"({"loggedIn":true,"authMethod":"api_key","apiKeySource":"ANTHROPIC_API_KEY"})", true},
      {R"({"loggedIn":"yes"})", std::nullopt},
      {R"({"authMethod":"none"})", std::nullopt},
      {"[true]", std::nullopt},
      {"Not logged in", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(claude_logged_in(c.output), c.logged_in);
  }
}

TEST(CodexProbeFrame, ArgvLinesAndAnswerId) {
  EXPECT_EQ(codex_usage_argv("codex", std::nullopt),
            (std::vector<std::string>{"codex", "app-server", "--disable", "plugins", "--disable",
                                      "apps", "-c", "analytics.enabled=false", "--stdio"}));
  // The catalog setting goes in before --stdio and only when a path is given. The path is written
  // as a quoted string, so the quote and the backslash in it are escaped.
  EXPECT_EQ(codex_usage_argv("/c", std::string("/tmp/a\"b\\c.json")),
            (std::vector<std::string>{"/c", "app-server", "--disable", "plugins", "--disable",
                                      "apps", "-c", "analytics.enabled=false", "-c",
                                      R"(model_catalog_json="/tmp/a\"b\\c.json")", "--stdio"}));
  // The order is a handshake: initialize with id 1, a notification without an id, then the actual
  // read with id 2.
  const std::vector<std::string> lines = codex_usage_request_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(
      lines[0],
      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":null,"clientInfo":{"name":"tallyforge","title":null,"version":"0.28.1"}}})"
      "\n");
  EXPECT_EQ(lines[1], "{\"jsonrpc\":\"2.0\",\"method\":\"initialized\",\"params\":{}}\n");
  EXPECT_EQ(
      lines[2],
      "{\"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"account/rateLimits/read\",\"params\":null}\n");
  // Only the integer 2 matches. The reply to initialize has id 1 and must not be taken for the
  // usage, and neither 2.0 nor the string "2" will do.
  EXPECT_TRUE(codex_usage_answer(R"({"id":2,"result":{}})"));
  EXPECT_FALSE(codex_usage_answer(R"({"id":2.0,"result":{}})"));
  EXPECT_FALSE(codex_usage_answer(R"({"id":"2","result":{}})"));
  EXPECT_FALSE(codex_usage_answer(R"({"id":1,"result":{}})"));
  EXPECT_FALSE(codex_usage_answer(R"({"method":"x"})"));
}

TEST(CopilotProbeFrame, BaseAndLoopbackHosts) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://api.github.com", true}, {"https://x.example/api", true},
      {"http://localhost:8080", true},  {"http://localhost", true},
      {"http://[::1]", true},           {"http://[::1]:9", true},
      {"http://127.0.0.1:1/p", true},   {"http://127.0.0.2", false},
      {"http://localhost:", false},     {"HTTP://localhost", false},
      {"http://example.com", false},    {"https://a b", false},
      {"https://a\"b", false},          {"", false},
      {"ftp://localhost", false},
  };
  for (const auto& [base, accepted] : cases) {
    SCOPED_TRACE(base);
    EXPECT_EQ(is_acceptable_copilot_base(base), accepted);
  }
  EXPECT_TRUE(is_loopback_host("[::1]"));
  EXPECT_FALSE(is_loopback_host("LOCALHOST"));
}

TEST(CopilotProbeFrame, PlanTokenBaseAndConfig) {
  // Takes the process variables first, then the overriding entries, then the names to unset; the
  // last two default to none.
  const auto plan = [](std::map<std::string, std::string, std::less<>> process,
                       std::vector<EnvVar> env = {}, std::vector<std::string> unset = {}) {
    return plan_copilot_probe(env, unset, fake_process(std::move(process)));
  };
  const CopilotPlan none = plan({});
  ASSERT_TRUE(none.refusal);
  EXPECT_EQ(none.selector, IdentitySelector::ambient());
  EXPECT_EQ(none.refusal->availability.note.text,
            "no GitHub token to read Copilot quota with: set one of COPILOT_GITHUB_TOKEN, "
            "GH_TOKEN, GITHUB_TOKEN. Copilot's own stored OAuth login lives in the OS keyring, "
            "which tallyforge cannot read");

  // COPILOT_GITHUB_TOKEN has a value but is unset, so the search moves on to the next variable
  // that has one.
  const CopilotPlan ok = plan({{"GITHUB_TOKEN", "tok"}, {"COPILOT_GITHUB_TOKEN", "skip"}}, {},
                              {"COPILOT_GITHUB_TOKEN"});
  EXPECT_FALSE(ok.refusal);
  EXPECT_EQ(ok.selector, IdentitySelector::env_secret("GITHUB_TOKEN"));
  // This is a curl configuration, one option per line. The write-out option makes curl print a
  // marker line with the HTTP status after the body, and split_copilot_output reads the status
  // from there.
  EXPECT_EQ(ok.config,
            "url = \"https://api.github.com/copilot_internal/user\"\n"
            "header = \"Authorization: Bearer tok\"\n"
            "header = \"Accept: application/json\"\n"
            "header = \"User-Agent: tallyforge/0.28.1\"\n"
            "silent\n"
            "show-error\n"
            "write-out = \"\\ntallyforge-http-status:%{http_code}\\n\"\n"
            "\n");
  EXPECT_EQ(plan({{"GITHUB_TOKEN", "a"}, {"GH_TOKEN", "b"}}).selector,
            IdentitySelector::env_secret("GH_TOKEN"));

  // Trailing slashes are removed before the path is appended, so no double slash appears in the
  // address.
  const CopilotPlan slashes =
      plan({{"GH_TOKEN", "t"}, {"TALLYFORGE_COPILOT_API_BASE", "http://127.0.0.1:5///"}});
  EXPECT_NE(slashes.config.find("url = \"http://127.0.0.1:5/copilot_internal/user\"\n"),
            std::string::npos);
  // Stripping the slashes leaves an empty base, which is why the message quotes nothing. The
  // selector still names GH_TOKEN, because a token was found.
  const CopilotPlan only_slashes =
      plan({{"GH_TOKEN", "t"}, {"TALLYFORGE_COPILOT_API_BASE", "///"}});
  ASSERT_TRUE(only_slashes.refusal);
  EXPECT_EQ(only_slashes.selector, IdentitySelector::env_secret("GH_TOKEN"));
  EXPECT_EQ(only_slashes.refusal->availability.note.text,
            "TALLYFORGE_COPILOT_API_BASE must be an HTTPS URL (plaintext http:// only for a "
            "loopback host) with no quotes, backslashes, whitespace, or control characters (got "
            "``)");
  // A line break would cut the quoted header line in two, so the token is refused instead of being
  // trimmed.
  const CopilotPlan newline = plan({{"GH_TOKEN", "t\n"}});
  ASSERT_TRUE(newline.refusal);
  EXPECT_EQ(newline.refusal->availability.note.text,
            "the GitHub token contains quotes, backslashes, whitespace, or control characters and "
            "cannot be forwarded safely");
}

TEST(CopilotProbeFrame, SplitOutput) {
  // The last marker line gives the status. The earlier one with 999 belongs to the body and stays
  // there, carriage returns are removed, and the newline in front of the real marker is not part
  // of the body.
  const auto answer = split_copilot_output(
      "line one\r\n tallyforge-http-status:999 in body\nlast\ntallyforge-http-status:200\n");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "line one\n tallyforge-http-status:999 in body\nlast");
  // Repeated markers, spaces around the line and a plus sign are tolerated, so this reads as 401.
  const auto repeated =
      split_copilot_output("{}\n  tallyforge-http-status:tallyforge-http-status:+401 \n");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->status, 401);
  EXPECT_FALSE(split_copilot_output("body only"));
  // A marker alone is not enough: 70000 is out of range for a status, and an empty one gives none.
  EXPECT_FALSE(split_copilot_output("tallyforge-http-status:70000\n"));
  EXPECT_FALSE(split_copilot_output("tallyforge-http-status:\n"));
}

TEST(CursorProbeFrame, OutputReading) {
  EXPECT_EQ(cursor_usage_argv("agent"),
            (std::vector<std::string>{"agent", "about", "--format", "json"}));
  const auto read = read_cursor_output("\n\n{\"subscriptionTier\":\"Pro\"}\n\n");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->plan, "Pro");
  // Two objects in a row are refused as a whole; the first is not picked out. Blank lines around a
  // single object are fine, as the case above shows.
  EXPECT_FALSE(read_cursor_output("{\"subscriptionTier\":\"a\"}{\"subscriptionTier\":\"b\"}"));
  EXPECT_FALSE(read_cursor_output("[1]"));
}

}  // namespace
}  // namespace tallyforge::domain
