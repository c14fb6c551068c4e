/*
 * Checks the two reasons for running a harness again and the wait between attempts. A provider
 * overload is retried only if the output shows no work, because a second run would repeat that
 * work. An answer that misses its schema is retried with a new prompt holding the schema, the
 * previous answer and the errors, as long as attempts remain. The inputs are captured outputs in
 * the harnesses' own event formats, built as JSON.
 */
#include "core/domain/run/retry_rules.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/unit/json_lines.hpp"

namespace tallyforge::domain {
namespace {

using nlohmann::json;
using test_support::lines;

// The overload as codex reports it. The rows put it after other events to show that what came
// before decides the retry.
const json k_overloaded = {{"type", "turn.failed"},
                           {"error", {{"codexErrorInfo", "serverOverloaded"}}}};

ProcessOutcome process_outcome(Status status, std::string out) {
  ProcessOutcome o;
  o.status = status;
  o.stdout_text = std::move(out);
  return o;
}

TEST(RetryRules, OnlyAnOverloadWithoutWorkIsRetried) {
  const HarnessSpec& codex = *find_harness("codex");
  // Three signs of work, each enough to prevent a retry: a completed tool call, billed tokens, and
  // answer text, even a partial one.
  const json tool = {{"type", "item.completed"},
                     {"item", {{"id", "i"}, {"type", "command_execution"}, {"command", "ls"}}}};
  const json tokens = {{"type", "turn.completed"}, {"usage", {{"input_tokens", 5}}}};
  const json answer = {{"type", "item.completed"},
                       {"item", {{"type", "agent_message"}, {"text", "partial"}}}};
  struct Row {
    std::string name;
    ProcessOutcome outcome;
    bool retry;
  };
  // The exit status does not have to be a failure, as the overload in the output is enough. A
  // timeout is not retried even with the same output.
  const std::vector<Row> rows = {
      {"overloaded, nothing else", process_outcome(Status::nonzero, lines({k_overloaded})), true},
      {"overloaded on an ok exit", process_outcome(Status::ok, lines({k_overloaded})), true},
      {"after a tool call", process_outcome(Status::nonzero, lines({tool, k_overloaded})), false},
      {"after billed tokens", process_outcome(Status::nonzero, lines({tokens, k_overloaded})),
       false},
      {"after an answer", process_outcome(Status::nonzero, lines({answer, k_overloaded})), false},
      {"timed out", process_outcome(Status::timeout, lines({k_overloaded})), false},
      {"another failure", process_outcome(Status::nonzero, "rate limit"), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_retryable_overload(codex, OutputFormat::json, row.outcome), row.retry);
  }
  // Claude Code's overloaded result line holds its report of the refusal
  // where an answer would be: no work, so it is retried.
  const json claude_overloaded = {{"type", "result"},
                                  {"is_error", true},
                                  {"api_error_status", 529},
                                  {"result", "API Error: 529 Overloaded."},
                                  {"usage", {{"input_tokens", 0}, {"output_tokens", 0}}}};
  // This output needs the parser for its own harness and format. The zero token counts matter as
  // well, since billed tokens would count as work.
  EXPECT_TRUE(is_retryable_overload(*find_harness("claude-code"), OutputFormat::stream_json,
                                    process_outcome(Status::nonzero, lines({claude_overloaded}))));
}

TEST(RetryRules, SchemaRetryPrompt) {
  const auto schema = compile_schema(R"({"type":"object","required":["a"]})");
  ASSERT_TRUE(schema);
  // The rule reads the answer's check as the job runner made it.
  const auto retry_text = [&](std::uint32_t attempt, std::uint32_t max,
                              const ProcessOutcome& outcome) {
    const StructuredAnswer checked =
        extract_structured_answer(*schema, false, outcome.stdout_text, outcome.stdout_text);
    return schema_retry_text(OutputFormat::text, *schema, checked, attempt, max, outcome);
  };
  // The answer is trimmed at its ends before it goes into the prompt, but the line break and the
  // space inside it stay.
  const ProcessOutcome prose = process_outcome(Status::ok, "  I cannot\n do that  \n");
  const auto text = retry_text(1, 2, prose);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, retry_prompt(schema->schema_text, "I cannot\n do that",
                                {std::string(k_no_json_value)}));
  // Attempt 3 is past the limit of 2, and a limit of 0 turns retries off from the first attempt.
  EXPECT_FALSE(retry_text(3, 2, prose));
  EXPECT_FALSE(retry_text(1, 0, prose));
  // A valid answer needs no retry, and a timed-out run gets none even though its prose has no JSON
  // value.
  EXPECT_FALSE(retry_text(1, 2, process_outcome(Status::ok, R"({"a":1})")));
  EXPECT_FALSE(retry_text(1, 2, process_outcome(Status::timeout, "prose")));
  // This object lacks the required "a", so it is not a valid answer that prevents the retry but
  // the deferred tool call, despite the ok status.
  const ProcessOutcome deferred = process_outcome(
      Status::ok, lines({{{"type", "result"}, {"stop_reason", "tool_deferred"}, {"result", ""}}}));
  EXPECT_FALSE(retry_text(1, 2, deferred));
}

TEST(RetryRules, Backoff) {
  using std::chrono::milliseconds;
  // The delay doubles from 100 ms and is capped at one second: attempt 5 would give 1600 and gets
  // 1000. Attempt 0 waits as long as attempt 1. Attempt 40 shows that the cap holds where plain
  // doubling would no longer fit 32 bits.
  const std::vector<std::pair<std::uint32_t, milliseconds>> rows = {
      {0, milliseconds(100)},  {1, milliseconds(100)}, {2, milliseconds(200)},
      {3, milliseconds(400)},  {4, milliseconds(800)}, {5, milliseconds(1000)},
      {40, milliseconds(1000)}};
  for (const auto& [attempt, delay] : rows) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(backoff_delay(attempt), delay);
  }
}

}  // namespace
}  // namespace tallyforge::domain
