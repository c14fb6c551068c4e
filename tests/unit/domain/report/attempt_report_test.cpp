/*
 * Pins how one finished harness attempt becomes a HarnessResult. Facts about the invocation and
 * the raw process outcome go in together, and the status decides what is read from the printed
 * output: answer, usage, telemetry, failure kind and whether work was done. Separate builders
 * cover protocol turns, whose output is not an answer, and attempts that were planned, skipped or
 * lacked credentials. A selector is stamped on afterwards, and has_no_work then judges a result
 * from its failure kind, text and cost.
 */
#include "core/domain/report/attempt_report.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/unit/json_lines.hpp"

namespace tallyforge::domain {
namespace {

using nlohmann::json;
using test_support::lines;

// A completed command is the evidence of work in the rows below.
const json k_tool_call = {
    {"type", "item.completed"},
    {"item", {{"id", "i1"}, {"type", "command_execution"}, {"command", "ls"}, {"exit_code", 0}}}};
const json k_rate_limited = {{"is_error", true}, {"result", "rate limit"}};

// Status and exit code are set independently, so a caller passes the code that fits; left out, it
// stays empty, as for a process that never started or was killed. The two times are 5 ms apart to
// agree with the duration.
ProcessOutcome outcome(Status status, std::string out = "", std::optional<std::int32_t> code = {}) {
  ProcessOutcome o;
  o.status = status;
  o.exit_code = code;
  o.duration_ms = 5;
  o.started_at = "2026-07-29T12:00:00.000Z";
  o.finished_at = "2026-07-29T12:00:00.005Z";
  o.stdout_text = std::move(out);
  return o;
}

// The defaults describe a JSON run without a model, and without a model no cost can be estimated.
AttemptFacts facts(std::string_view harness, OutputFormat format = OutputFormat::json,
                   std::optional<std::string> model = std::nullopt) {
  return {find_harness(harness), "bin", {"bin", "-p"}, format, std::nullopt, std::move(model)};
}

TEST(AttemptReport, FailureKindWorkAndError) {
  struct Row {
    std::string name;
    std::string harness;
    ProcessOutcome outcome;
    std::optional<FailureKind> kind;
    std::optional<RunWork> work;
    std::optional<std::string> error;
  };
  ProcessOutcome spawn = outcome(Status::spawn_error);
  spawn.error = "failed to spawn `bin`: nope";
  ProcessOutcome timed_out = outcome(Status::timeout, lines({k_tool_call}));
  timed_out.error = "`bin` exceeded the 3s timeout and was killed.";
  // A killed process has a signal and no exit code, so only the signal can explain its end.
  ProcessOutcome killed = outcome(Status::nonzero, lines({k_rate_limited}));
  killed.signal = 9;
  // In these rows `work` is filled only for a timeout or nonzero exit that has no failure kind.
  // The same rate-limit refusal counts on an ok exit when nothing else happened, but not after a
  // completed tool call. The deferral wins although the refusal is printed before it. A timeout
  // without an error sentence gets no error text, since there is nothing to put the harness name
  // in front of.
  const std::vector<Row> rows = {
      {"spawn error", "codex", spawn, std::nullopt, std::nullopt, "failed to spawn `bin`: nope"},
      {"a timeout names the registry id", "codex", timed_out, std::nullopt, RunWork::done,
       "harness `codex` hit its tallyforge deadline: `bin` exceeded the 3s timeout and was "
       "killed."},
      {"a timeout without a sentence", "codex", outcome(Status::timeout), std::nullopt,
       RunWork::none, std::nullopt},
      {"a refusal after work on an ok exit is no failure", "codex",
       outcome(Status::ok, lines({k_tool_call, k_rate_limited}), 0), std::nullopt, std::nullopt,
       std::nullopt},
      {"a refusal without work stays on an ok exit", "codex",
       outcome(Status::ok, lines({k_rate_limited}), 0), FailureKind::rate_limit, std::nullopt,
       std::nullopt},
      {"a deferral wins over a JSON error", "claude-code",
       outcome(Status::ok,
               lines({k_rate_limited,
                      {{"type", "result"},
                       {"stop_reason", "tool_deferred"},
                       {"deferred_tool_use", {{"name", "Bash"}}}}}),
               0),
       FailureKind::tool_deferred, std::nullopt,
       "harness `claude-code` deferred a `Bash` tool call instead of executing it, so the run "
       "produced no result \u2014 you appear to be in a bridged/managed deployment where "
       "builtin tools are deferred (empty `tengu_non_deferrable_builtins`). Tool-using runs need "
       "a deployment that executes tools inline: run from a standalone environment/CI, or select "
       "a harness that executes tools inline."},
      {"nonzero after a tool call did work", "codex",
       outcome(Status::nonzero, lines({k_tool_call}), 2), std::nullopt, RunWork::done,
       std::nullopt},
      {"nonzero with nothing to show", "codex", outcome(Status::nonzero, "boom", 2), std::nullopt,
       RunWork::none, std::nullopt},
      {"a signal from elsewhere is named; the refusal still counts", "codex", killed,
       FailureKind::rate_limit, std::nullopt, "harness `codex` was killed by signal 9 (SIGKILL)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The null pointer means no schema was asked for, and 1 is the number of attempts.
    const HarnessResult result = build_attempt_report(facts(row.harness), row.outcome, nullptr, 1);
    EXPECT_EQ(result.failure_kind, row.kind);
    EXPECT_EQ(result.work, row.work);
    EXPECT_EQ(result.error, row.error);
    // Without a selector stamp both names are the registry id.
    EXPECT_EQ(result.harness, row.harness);
    EXPECT_EQ(result.harness_id, row.harness);
    // This holds for the spawn error too: the harness still counts as available when starting it
    // failed.
    EXPECT_TRUE(result.available);
  }
}

TEST(AttemptReport, NothingIsReadFromAnAttemptThatDidNotRun) {
  // The output holds a usable answer and session id, so the empty fields below come from the
  // status and not from a lack of data.
  ProcessOutcome spawn = outcome(Status::spawn_error, R"({"result":"x","session_id":"s"})");
  const HarnessResult result = build_attempt_report(facts("codex"), spawn, nullptr, 1);
  EXPECT_EQ(result.text, std::nullopt);
  EXPECT_EQ(result.session_id, std::nullopt);
  EXPECT_EQ(result.events, std::nullopt);
  EXPECT_TRUE(result.usage.empty());
  EXPECT_EQ(result.telemetry, std::nullopt);
}

// A turn cut short leaves only its start: in the millisecond form every
// telemetry time has, whatever UTC spelling the outcome carried.
TEST(AttemptReport, PartialInvocationStartsWithMilliseconds) {
  // A short fraction is padded, so .5 becomes .500, and a lower-case z or +00:00 is accepted as
  // UTC. A time with another offset is not converted; it gives no telemetry.
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {"2026-07-29T12:00:00.123Z", "2026-07-29T12:00:00.123Z"},
      {"2026-07-29T12:00:07.5+00:00", "2026-07-29T12:00:07.500Z"},
      {"2026-07-29T12:00:07z", "2026-07-29T12:00:07.000Z"},
      {"2026-07-29T14:00:07+02:00", std::nullopt},
  };
  const std::string started = R"({"type":"turn.started"})"
                              "\n";
  const std::string tool =
      lines({{{"type", "item.started"},
              {"item", {{"id", "i1"}, {"type", "command_execution"}, {"command", "ls"}}}}});
  for (const auto& [started_at, expected] : rows) {
    SCOPED_TRACE(started_at);
    // The turn has a start but no completion, and the tool call has only started, which makes the
    // invocation a partial one.
    ProcessOutcome cut = outcome(Status::nonzero, started + tool, 1);
    cut.started_at = started_at;
    cut.line_times.stamps = {{.first_line = 0, .offset_ms = 10},
                             {.first_line = 1, .offset_ms = 400}};
    const HarnessResult result = build_attempt_report(facts("codex"), cut, nullptr, 1);
    if (!expected) {
      EXPECT_EQ(result.telemetry, std::nullopt);
      continue;
    }
    ASSERT_TRUE(result.telemetry.has_value());
    // Telemetry can hold other kinds of invocation, so the alternative is checked before it is
    // read.
    const auto* partial = std::get_if<PartialInvocation>(&*result.telemetry);
    ASSERT_NE(partial, nullptr);
    EXPECT_EQ(partial->started_at, *expected);
  }
}

TEST(AttemptReport, AnswerUsageAndCodexCost) {
  // The cached count exceeds the input count and is cut to 1000, so the cost is (1000 * 0.125 +
  // 100 * 10) / 1000000 = 0.001125.
  const std::string out =
      lines({{{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", "done"}}}},
             {{"type", "turn.completed"},
              {"usage",
               {{"input_tokens", 1000}, {"cached_input_tokens", 2000}, {"output_tokens", 100}}}}});
  // The model has to be given here, because the cost is estimated from it and not found in the
  // output.
  const HarnessResult result = build_attempt_report(
      facts("codex", OutputFormat::json, "gpt-5-codex"), outcome(Status::ok, out, 0), nullptr, 1);
  EXPECT_EQ(result.text, "done");
  ASSERT_TRUE(result.usage.cost_usd);
  EXPECT_DOUBLE_EQ(*result.usage.cost_usd, 0.001125);
  EXPECT_EQ(result.usage_source, "json");
}

// The JSON-RPC frames a copilot ACP turn printed: read as plain output they
// would be a "raw" answer; from a protocol turn they are never one. The rest
// of the reading (status, exit code) is the same.
TEST(AttemptReport, ProtocolTrafficIsNeverTheAnswer) {
  const std::string frames =
      lines({{{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"protocolVersion", 1}}}},
             {{"jsonrpc", "2.0"}, {"id", 3}, {"result", {{"stopReason", "cancelled"}}}}});
  const HarnessResult plain = build_attempt_report(facts("copilot", OutputFormat::text),
                                                   outcome(Status::ok, frames, 0), nullptr, 1);
  EXPECT_EQ(plain.text_source, "raw");
  // Same facts and same outcome as above, so the builder alone makes the difference.
  const HarnessResult protocol = build_protocol_attempt_report(
      facts("copilot", OutputFormat::text), outcome(Status::ok, frames, 0), nullptr, 1);
  EXPECT_EQ(protocol.text, std::nullopt);
  EXPECT_EQ(protocol.text_source, std::nullopt);
  EXPECT_EQ(protocol.status, Status::ok);
  EXPECT_EQ(protocol.exit_code, 0);
  EXPECT_EQ(protocol.stdout_text, frames);
}

TEST(AttemptReport, StructuredAnswers) {
  // The schema is passed by pointer below, so it has to stay alive through the three calls.
  const auto schema = compile_schema(R"({"type":"object","required":["a"]})");
  ASSERT_TRUE(schema);
  // The attempt count is copied into the result and does not affect validation. Failed extraction
  // gives false with an error, which differs from not having been checked.
  const HarnessResult prose = build_attempt_report(
      facts("goose", OutputFormat::text), outcome(Status::ok, "no json here", 0), &*schema, 3);
  EXPECT_EQ(prose.structured, std::nullopt);
  EXPECT_EQ(prose.schema_valid, false);
  EXPECT_EQ(prose.schema_error, "no JSON value could be extracted from the response");
  EXPECT_EQ(prose.schema_attempts, 3u);

  const HarnessResult good = build_attempt_report(
      facts("goose", OutputFormat::text), outcome(Status::ok, R"({"a":1})", 0), &*schema, 1);
  EXPECT_EQ(good.structured, json({{"a", 1}}));
  EXPECT_EQ(good.schema_valid, true);
  EXPECT_EQ(good.schema_error, std::nullopt);

  // The output would satisfy the schema, but a timed-out attempt is not validated: the verdict
  // stays empty while the attempt count is still recorded.
  const HarnessResult late = build_attempt_report(
      facts("goose", OutputFormat::text), outcome(Status::timeout, R"({"a":1})"), &*schema, 2);
  EXPECT_EQ(late.schema_attempts, 2u);
  EXPECT_EQ(late.schema_valid, std::nullopt);
  EXPECT_EQ(late.schema_error, std::nullopt);
}

TEST(AttemptReport, ResultsWithoutARun) {
  // The flag is the availability to report; a planned result carries the command but no error even
  // when the harness is unavailable.
  const HarnessResult planned = planned_result(facts("goose"), false);
  EXPECT_EQ(planned.status, Status::planned);
  EXPECT_FALSE(planned.available);
  EXPECT_EQ(planned.command, (std::vector<std::string>{"bin", "-p"}));
  EXPECT_EQ(planned.error, std::nullopt);

  const HarnessResult missing = not_installed_result(facts("goose"));
  EXPECT_EQ(missing.status, Status::skipped);
  EXPECT_FALSE(missing.available);
  EXPECT_EQ(missing.error, "`bin` not found on PATH; harness skipped. Install it: " +
                               std::string(find_harness("goose")->install_hint));

  // The three strings are the variable the harness reads, the variable its value came from, and
  // the path that was not found. The harness stays available, since only its login is missing.
  const HarnessResult no_login =
      missing_credentials_result(facts("codex"), {"CODEX_HOME", "WORK_HOME", "/gone"});
  EXPECT_EQ(no_login.status, Status::skipped);
  EXPECT_TRUE(no_login.available);
  EXPECT_EQ(no_login.failure_kind, FailureKind::auth);
  EXPECT_EQ(no_login.failure_kind_source, "config:env_from");
  EXPECT_EQ(no_login.error,
            "`CODEX_HOME` (from `WORK_HOME`) points at `/gone`, which does not exist, so this "
            "identity has no credentials; harness not run. Create and authenticate that "
            "directory, or drop this candidate from the selection.");
}

TEST(AttemptReport, SelectorStampAndWork) {
  HarnessResult result = planned_result(facts("codex"), true);
  // The part after the colon becomes the variant, and `harness` keeps the plain registry id so
  // that results can still be grouped by it.
  stamp_selector(result, "codex:work");
  EXPECT_EQ(result.harness, "codex");
  EXPECT_EQ(result.harness_id, "codex:work");
  EXPECT_EQ(result.variant, "work");

  // The steps below change this one result in turn, so their order matters.
  HarnessResult overloaded;
  overloaded.failure_kind = FailureKind::server_overloaded;
  EXPECT_TRUE(has_no_work(overloaded));
  // This text is only the failure notice itself, so it does not count as an answer.
  overloaded.text = "API Error: 529 Overloaded.";
  overloaded.text_source = "stream-json:result";
  EXPECT_TRUE(has_no_work(overloaded));
  overloaded.text = "partial answer";
  overloaded.text_source = "json:codex-agent-message";
  EXPECT_FALSE(has_no_work(overloaded));
  // The partial answer is still set, but with an auth failure text is not taken as a sign of work.
  overloaded.failure_kind = FailureKind::auth;
  EXPECT_TRUE(has_no_work(overloaded));
  // A cost means something was billed, which outweighs the failure kind.
  overloaded.usage.cost_usd = 0.01;
  EXPECT_FALSE(has_no_work(overloaded));
}

}  // namespace
}  // namespace tallyforge::domain
