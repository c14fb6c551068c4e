// What a run leaves behind: nothing. A harness and the grandchild it started
// are gone after a deadline, after a cancelling signal, and after a second
// signal that ends the program at once with status 130; temporary files are
// removed on every path.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "tests/e2e/run_fixture.hpp"

namespace tallyforge::e2e {
namespace {

using RunProcesses = RunTest;

// The grandchild ignores SIGTERM and ticks into a file while it lives.
Env grandchild_env(const std::string& ticks) {
  return {{"MOCK_NATIVE_GRANDCHILD_MS", "60000"}, {"MOCK_TICK_FILE", ticks}};
}

TEST_F(RunProcesses, DeadlineTakesTheGrandchildToo) {
  const ProcessResult result = run({"run", "--format", "json", "--harness", "codex",
                                    "--mock-harness", "codex", "--timeout", "1", "--prompt", "hi"},
                                   grandchild_env(path("ticks")));
  EXPECT_EQ(result.exit_code, 1) << describe(result);
  EXPECT_EQ(report_of(result)["results"][0]["status"], "timeout");
  EXPECT_TRUE(nothing_left());
}

TEST_F(RunProcesses, OneSignalCancelsTheRunAndReportsIt) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    const std::string ticks = path("ticks-" + std::to_string(signal_number));
    Process process(spec({"run", "--format", "json", "--harness", "codex", "--mock-harness",
                          "codex", "--prompt", "hi"},
                         grandchild_env(ticks)));
    ASSERT_TRUE(wait_for_text(ticks, "x")) << "the harness never started";
    ::kill(process.pid(), signal_number);
    const ProcessResult result = process.finish();
    EXPECT_EQ(result.exit_code, 1) << describe(result);
    const nlohmann::json entry = report_of(result)["results"][0];
    EXPECT_EQ(entry["status"], "cancelled");
    EXPECT_TRUE(entry["error"].get<std::string>().ends_with(
        "` was cancelled: tallyforge terminated it and its descendants before it finished. "
        "Suggestion: re-run when the work should complete"));
    EXPECT_TRUE(nothing_left());
  }
}

TEST_F(RunProcesses, SecondSignalEndsAtOnceWithNothingLeft) {
  Process process(spec(
      {"run", "--format", "json", "--run-mode", "parallel", "--harness", "claude-code", "--harness",
       "codex", "--mock-harness", "claude-code", "--mock-harness", "codex", "--prompt", "hi"},
      grandchild_env(path("ticks"))));
  ASSERT_TRUE(wait_for_text(path("ticks"), "x")) << "the harness never started";
  ::kill(process.pid(), SIGTERM);
  ::kill(process.pid(), SIGINT);
  const ProcessResult result = process.finish();
  EXPECT_EQ(result.exit_code, 130) << describe(result);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(nothing_left());
}

TEST_F(RunProcesses, TemporaryFilesGoOnEveryPath) {
  write_text(path("system.txt"), std::string(70000, 's'));
  // The identity `b` needs a variable that is not set: its run is refused
  // after its system text was already written to a file.
  write_config("[harness.claude-code.variant.b.env_from]\nX = \"TALLYFORGE_TEST_UNSET\"\n");
  struct Row {
    std::string name;
    std::string selector;
    Args extra;
    int status;
  };
  const std::vector<Row> rows = {
      {"success", "claude-code", {}, 0},
      {"deadline", "claude-code", {"--timeout", "1"}, 1},
      {"refused during preparation", "claude-code:b", {}, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Args args = {"run",
                 "--format",
                 "json",
                 "--harness",
                 row.selector,
                 "--mock-harness",
                 row.selector,
                 "--system-file",
                 path("system.txt"),
                 "--prompt",
                 "hi"};
    args.insert(args.end(), row.extra.begin(), row.extra.end());
    const ProcessResult result = run(args, {{"MOCK_SLEEP_MS", row.extra.empty() ? "0" : "60000"}});
    EXPECT_EQ(result.exit_code, row.status) << describe(result);
    EXPECT_TRUE(temp_leftovers().empty());
  }
}

}  // namespace
}  // namespace tallyforge::e2e
