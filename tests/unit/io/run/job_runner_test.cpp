/*
 * Runs run_job against a shell script that counts its own starts and switches from one answer to
 * another after a set number. Each test picks a harness, the two answers, the switch point and a
 * retry policy, then compares the attempt count and the outcome that was kept. Attempts are
 * separate processes, so they share state only through files in the temporary directory: the count
 * selects the answer and the argument log shows what was asked. The count must be removed before a
 * second run in one test, or the script continues from the old number.
 */
#include "core/io/run/job_runner.hpp"

#include "tests/unit/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tallyforge::io {
namespace {

namespace fs = std::filesystem;
using domain::Status;

// A fake harness whose attempts are counted in a file: attempts up to
// $FAIL_UNTIL print $FIRST (and exit 1 when $FAIL_EXIT says so), later ones
// print $THEN. Every attempt appends its arguments to a log. With $VANISH set
// the harness removes itself, so no later attempt can start.
constexpr const char* k_script = R"(#!/bin/sh
n=$(cat "$DIR/count" 2>/dev/null || echo 0); n=$((n + 1)); echo $n > "$DIR/count"
printf '%s\n' "$@" >> "$DIR/args"
if [ -n "$VANISH" ]; then rm -f "$0"; fi
if [ "$n" -le "$FAIL_UNTIL" ]; then printf '%s\n' "$FIRST"; exit "$FAIL_EXIT"; fi
printf '%s\n' "$THEN"
)";

class JobRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The job starts this file directly, so it needs the execute bit as well as its shebang line.
    fs::permissions(m_temp.write("harness", k_script), fs::perms::owner_all);
  }

  // Attempts 1 to fail_until print first and exit 1, later ones print then and exit 0: with
  // fail_until 2, attempt 3 is the first to succeed. The policy is taken by value because its
  // request pointer is filled in here.
  domain::JobOutcome run(std::string_view harness, domain::OutputFormat format,
                         const std::string& first, const std::string& then, int fail_until,
                         RetryPolicy policy, bool cancelled = false) {
    m_request.spec = domain::find_harness(harness);
    m_request.bin = (m_dir / "harness").string();
    m_request.prompt = "question";
    m_request.output_format = format;
    std::optional<std::string_view> schema_text;
    if (policy.schema != nullptr) schema_text = policy.schema->schema_text;
    domain::LaunchPlan plan = domain::build_launch_plan(m_request, schema_text);
    ProcessJob job{plan.argv};
    job.stdin_bytes = plan.stdin_text;
    job.env = {{"DIR", m_dir.string()},
               {"FIRST", first},
               {"THEN", then},
               {"FAIL_UNTIL", std::to_string(fail_until)},
               {"FAIL_EXIT", "1"}};
    job.env.insert(job.env.end(), m_extra_env.begin(), m_extra_env.end());
    // Points at a fixture member, which outlives the run; a retry prompt can be built from it.
    policy.request = &m_request;
    std::atomic<bool> cancel{cancelled};
    return run_job(job, AttemptControls{&cancel, nullptr}, policy);
  }

  // Holds the arguments of all attempts so far, one per line, and is empty if the script never
  // ran.
  std::string args_log() const {
    std::ifstream in(m_dir / "args");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  test_support::TempDir m_temp{"tallyforge-jobs"};
  // Refers into m_temp, so it must stay declared after it.
  const fs::path& m_dir = m_temp.path();
  domain::LaunchRequest m_request;
  std::vector<std::pair<std::string, std::string>> m_extra_env;
};

const std::string k_overloaded =
    R"({"type":"turn.failed","error":{"codexErrorInfo":"serverOverloaded"}})";
const std::string k_answer =
    R"({"type":"item.completed","item":{"type":"agent_message","text":"ok"}})";

TEST_F(JobRunnerTest, OverloadedAttemptsAreRetriedWithinTheirBudget) {
  struct Row {
    std::string name;
    std::uint32_t budget;
    bool overload_retries;
    std::uint32_t attempts;
    Status status;
  };
  // The script fails twice in each row. A budget of 2 reaches the answer on attempt 3, a budget of
  // 1 ends on the second failure, and with overload retries off the budget of 2 goes unused.
  const std::vector<Row> rows = {
      {"the default budget outlasts two overloads", 2, true, 3, Status::ok},
      {"a budget of one", 1, true, 2, Status::nonzero},
      {"forks never retry an overload", 2, false, 1, Status::nonzero},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(m_dir / "count");
    RetryPolicy policy;
    policy.max_overload_retries = row.budget;
    policy.overload_retries = row.overload_retries;
    const domain::JobOutcome done =
        run("codex", domain::OutputFormat::json, k_overloaded, k_answer, 2, policy);
    EXPECT_EQ(done.attempts, row.attempts);
    EXPECT_EQ(done.outcome.status, row.status);
  }
}

TEST_F(JobRunnerTest, NonConformingAnswersAreAskedAgain) {
  const auto schema = domain::compile_schema(R"({"type":"object","required":["a"]})");
  ASSERT_TRUE(schema);
  RetryPolicy policy;
  // The policy only borrows the schema, so the compiled one must live until the last run.
  policy.schema = &*schema;
  const domain::JobOutcome done =
      run("goose", domain::OutputFormat::text, "no json here", R"({"a":1})", 1, policy);
  EXPECT_EQ(done.attempts, 2u);
  EXPECT_EQ(done.outcome.stdout_text, "{\"a\":1}\n");
  // The retry quotes the first answer without its final newline, followed by the reason it was
  // rejected. The log is searched because it also holds the first attempt's arguments.
  EXPECT_NE(args_log().find("Your previous response did not conform to the required JSON Schema. "
                            "Previous response: no json here -- Validation errors: no JSON value "
                            "could be extracted from the response."),
            std::string::npos);

  fs::remove(m_dir / "count");
  policy.max_schema_retries = 0;
  EXPECT_EQ(run("goose", domain::OutputFormat::text, "no json", R"({"a":1})", 1, policy).attempts,
            1u);
}

TEST_F(JobRunnerTest, ARetryThatCannotStartKeepsTheAttemptThatRan) {
  const auto schema = domain::compile_schema(R"({"type":"object","required":["a"]})");
  ASSERT_TRUE(schema);
  RetryPolicy policy;
  policy.schema = &*schema;
  // Attempt 1 deletes the script while running it, so the schema retry finds no file to spawn. The
  // outcome then mixes both: exit code and output of the attempt that ran, error text of the one
  // that did not.
  m_extra_env = {{"VANISH", "1"}};
  const domain::JobOutcome done =
      run("goose", domain::OutputFormat::text, "no json here", R"({"a":1})", 1, policy);
  EXPECT_EQ(done.attempts, 1u);
  EXPECT_EQ(done.outcome.status, Status::nonzero);
  EXPECT_EQ(done.outcome.exit_code, 1);
  EXPECT_EQ(done.outcome.stdout_text, "no json here\n");
  EXPECT_EQ(done.outcome.error,
            "failed to spawn `" + (m_dir / "harness").string() +
                "`: No such file or directory (os error 2). Suggestion: check the binary exists "
                "and is executable (try `tallyforge detect`)");
}

TEST_F(JobRunnerTest, ACancelledRunMakesNoRetry) {
  RetryPolicy policy;
  // The cancel flag is already set when run_job is called, and the run still counts as one
  // attempt.
  const domain::JobOutcome done =
      run("codex", domain::OutputFormat::json, k_overloaded, k_answer, 5, policy, true);
  EXPECT_EQ(done.attempts, 1u);
  EXPECT_EQ(done.outcome.status, Status::cancelled);
}

}  // namespace
}  // namespace tallyforge::io
