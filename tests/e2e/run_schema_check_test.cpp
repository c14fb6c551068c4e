// The check of an answer against `--schema` is part of its attempt: however
// hostile the schema's patterns, the check ends at the attempt's deadline
// (status timeout) and at the first interrupt (status cancelled), and a
// string a pattern ran out of its backtracking limit on is not searched
// again for each copy of it in the answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "tests/e2e/run_fixture.hpp"
#include "tests/patience.hpp"

namespace tallyforge::e2e {
namespace {

using nlohmann::json;

using RunSchemaCheck = RunTest;

// Long enough for a broken bound to show, short enough for a loaded machine
// to finish a sound run well within it; a slower machine widens it with the
// tests' deadline scale, as the check it bounds is slower there too.
std::chrono::seconds check_limit() {
  return 40 * std::chrono::seconds(test_support::deadline_scale());
}

// Thirty a's and a "!": the worst case for ^(a+)+$, which tries every split
// of the a's before it gives up at PCRE2's match limit.
const std::string k_hostile = std::string(30, 'a') + "!";

// Writes an answer of `count` hostile strings to `file` for the harness;
// returns the path.
std::string write_answer(const std::string& file, std::size_t count) {
  write_text(file, json(std::vector<std::string>(count, k_hostile)).dump());
  return file;
}

TEST_F(RunSchemaCheck, AStringPastAPatternsLimitIsSearchedOncePerCheck) {
  write_text(path("schema.json"),
             R"({"type":"array","items":{"type":"string","pattern":"^(a+)+$"}})");
  // The run's own deadline is the guard: searched once, the hostile string
  // costs well under a second per check; searched for each of its 200 copies, the
  // three checks would run for minutes.
  Process process(
      spec({"run", "--format", "json", "--harness", "goose", "--mock-harness", "goose", "--schema",
            path("schema.json"), "--timeout", test_support::scaled_seconds(20), "--prompt", "hi"},
           {{"MOCK_STDOUT_FILE", write_answer(path("answer.json"), 200)}}));
  const ProcessResult result = process.finish(check_limit());
  ASSERT_FALSE(result.timed_out) << "the checks searched every string";
  EXPECT_EQ(result.exit_code, 1) << describe(result);
  const json entry = report_of(result)["results"][0];
  EXPECT_EQ(entry["status"], "ok");
  EXPECT_EQ(entry["schema_valid"], false);
  EXPECT_EQ(entry["schema_attempts"], 3);
  // Every string still has its error, in the words it always had.
  std::string errors;
  for (int i = 0; i < 200; ++i) {
    if (i > 0) errors += "; ";
    errors += "/" + std::to_string(i) +
              ": pattern \"^(a+)+$\" backtracks too much to be evaluated (match limit "
              "exceeded): \"" +
              k_hostile + "\"";
  }
  EXPECT_EQ(entry["schema_error"], errors);
  EXPECT_TRUE(nothing_left());
}

TEST_F(RunSchemaCheck, ADeadlineOrAnInterruptEndsTheCheck) {
  // One distinct pattern per string, so that remembering a pattern past its
  // limit spares nothing: unbounded, the check would take minutes.
  constexpr std::size_t k_strings = 1000;
  json patterns = json::array();
  for (std::size_t i = 0; i < k_strings; ++i)
    patterns.push_back({{"pattern", "^(a+)+$|#" + std::to_string(i)}});
  write_text(path("schema.json"), json{{"type", "array"}, {"prefixItems", patterns}}.dump());
  const std::string answer = write_answer(path("answer.json"), k_strings);
  // The harness has answered and ended while the run goes on: the run is
  // checking the answer.
  const auto checking = [this](pid_t run, const std::string& attempts) {
    if (!wait_for_text(attempts, "1")) return false;
    const auto deadline = test_support::patient_deadline();
    while (std::chrono::steady_clock::now() < deadline) {
      if (marked_processes() == std::vector<pid_t>{run}) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  struct Row {
    std::string name;
    Args extra;
    bool interrupt;
    std::string status;
    std::vector<std::string> errors;  // any one of them
  };
  // Room for a slow start on a loaded machine: the harness must have answered
  // before the deadline for the check to be what it cuts short.
  const std::string timeout = test_support::scaled_seconds(8);
  const std::vector<Row> rows = {
      {"the deadline",
       {"--timeout", timeout},
       false,
       "timeout",
       {"harness `goose` hit its tallyforge deadline: the schema check of `" TALLYFORGE_BINARY
        "`'s answer exceeded the " +
        timeout + "s timeout and was stopped. Suggestion: raise --timeout or simplify the schema"}},
      // A signal from outside may still find the ended harness unreaped, and
      // then it is the harness that was cancelled.
      {"an interrupt",
       {},
       true,
       "cancelled",
       {"the schema check of `" TALLYFORGE_BINARY
        "`'s answer was interrupted: tallyforge stopped it before it finished. Suggestion: "
        "re-run when the work should complete",
        "`" TALLYFORGE_BINARY
        "` was cancelled: tallyforge terminated it and its descendants before it finished. "
        "Suggestion: re-run when the work should complete"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string attempts = path("attempts-" + row.status);
    Args args = {"run",       "--format", "json",
                 "--harness", "goose",    "--mock-harness",
                 "goose",     "--schema", path("schema.json"),
                 "--prompt",  "hi"};
    args.insert(args.end(), row.extra.begin(), row.extra.end());
    Process process(spec(args, {{"MOCK_STDOUT_FILE", answer}, {"MOCK_ATTEMPT_FILE", attempts}}));
    if (row.interrupt) {
      ASSERT_TRUE(checking(process.pid(), attempts)) << "the run never came to its check";
      ::kill(process.pid(), SIGINT);
    }
    const ProcessResult result = process.finish(check_limit());
    ASSERT_FALSE(result.timed_out) << "the check went on";
    EXPECT_EQ(result.exit_code, 1) << describe(result);
    const json entry = report_of(result)["results"][0];
    EXPECT_EQ(entry["status"], row.status);
    EXPECT_THAT(entry["error"].get<std::string>(), ::testing::AnyOfArray(row.errors));
    // The harness answered; only the check was cut short, so its answer stays
    // and no verdict is given. (A signal is sent from outside the run, which
    // cannot see for sure that the harness has ended: only the deadline row
    // is certain to fall in the check.)
    if (!row.interrupt) {
      EXPECT_EQ(entry["exit_code"], 0);
      EXPECT_EQ(json::parse(entry["text"].get<std::string>()), json::parse(*read_text(answer)));
    }
    EXPECT_EQ(entry["schema_valid"], nullptr);
    EXPECT_EQ(entry["schema_attempts"], 1);
    EXPECT_EQ(read_text(attempts), "1");
    EXPECT_TRUE(nothing_left());
  }
}

}  // namespace
}  // namespace tallyforge::e2e
