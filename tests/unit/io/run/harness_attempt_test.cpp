#include "core/io/run/harness_attempt.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "core/io/run/observed_turn.hpp"
#include "core/support/time/timestamp.hpp"
#include "tests/patience.hpp"
#include "tests/unit/io/child_helpers.hpp"

namespace tallyforge::io {
namespace {

using domain::Status;
using namespace std::chrono_literals;

ProcessJob sh(const std::string& script) { return ProcessJob{{"/bin/sh", "-c", script}}; }

domain::ProcessOutcome attempt(const ProcessJob& job, bool cancelled = false) {
  std::atomic<bool> cancel{cancelled};
  return run_process(job, AttemptControls{&cancel, nullptr});
}

TEST(HarnessAttempt, ExitStatuses) {
  struct Row {
    std::string script;
    Status status;
    std::optional<std::int32_t> code;
    std::optional<int> signal;
  };
  const std::vector<Row> rows = {
      {"exit 0", Status::ok, 0, std::nullopt},
      {"exit 3", Status::nonzero, 3, std::nullopt},
      {"kill -9 $$", Status::nonzero, std::nullopt, SIGKILL},
      {"echo line 429; kill -USR1 $$", Status::nonzero, std::nullopt, SIGUSR1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.script);
    const domain::ProcessOutcome outcome = attempt(sh(row.script));
    EXPECT_EQ(outcome.status, row.status);
    EXPECT_EQ(outcome.exit_code, row.code);
    EXPECT_EQ(outcome.signal, row.signal);
    EXPECT_EQ(outcome.error, std::nullopt);
    EXPECT_TRUE(support::validate_utc_millis(outcome.started_at));
    EXPECT_TRUE(support::validate_utc_millis(outcome.finished_at));
  }
}

TEST(HarnessAttempt, OutputLinesAndStdin) {
  ProcessJob job = sh("cat; printf 'err' >&2; printf 'tail'");
  job.stdin_bytes = "one\ntwo\n";
  const domain::ProcessOutcome outcome = attempt(job);
  EXPECT_EQ(outcome.stdout_text, "one\ntwo\ntail");
  EXPECT_EQ(outcome.stderr_text, "err");
  // The lines are stamped from the attempt's start, on the clock of started_at.
  ASSERT_FALSE(outcome.line_times.stamps.empty());
  EXPECT_EQ(outcome.line_times.stamps.front().first_line, 0u);
  EXPECT_LE(outcome.line_times.stamps.back().first_line, 2u);
  EXPECT_EQ(support::format_utc_millis(outcome.line_times.start_ms), outcome.started_at);

  // Without stdin bytes the child reads the null device and ends at once.
  EXPECT_EQ(attempt(sh("cat; echo done")).stdout_text, "done\n");
}

TEST(HarnessAttempt, WorkingDirectoryAndEnvironment) {
  const std::filesystem::path here = std::filesystem::current_path();
  const std::filesystem::path sub = here / "tallyforge-attempt-sub";
  std::filesystem::create_directory(sub);
  ProcessJob job = sh("echo \"$PWD|$(pwd -P)|${KEEP-unset}|${GONE-unset}\"");
  job.working_dir = "tallyforge-attempt-sub";
  job.env = {{"KEEP", "1"}, {"GONE", "2"}};
  job.unset_env = {"GONE"};
  EXPECT_EQ(attempt(job).stdout_text,
            sub.string() + "|" + std::filesystem::canonical(sub).string() + "|1|unset\n");
  // A PWD of the job's own wins over the computed one (read without a shell,
  // which would correct it).
  ProcessJob printenv{{"/usr/bin/printenv", "PWD"}, "tallyforge-attempt-sub", {{"PWD", "/given"}}};
  EXPECT_EQ(attempt(printenv).stdout_text, "/given\n");
  std::filesystem::remove(sub);
}

// A deadline whose test reads what the child printed first: the child's
// line comes at once, the deadline seconds later (more on a slower machine),
// so the line is in whatever the machine's speed.
ProcessJob printing_then_sleeping(const std::string& script) {
  ProcessJob job = sh(script);
  job.timeout = 2s * test_support::deadline_scale();
  return job;
}

TEST(HarnessAttempt, DeadlineCancelAndSpawnFailure) {
  const domain::ProcessOutcome late = attempt(printing_then_sleeping("echo started; sleep 300"));
  EXPECT_EQ(late.status, Status::timeout);
  EXPECT_EQ(late.exit_code, std::nullopt);
  EXPECT_EQ(late.stdout_text, "started\n");
  EXPECT_EQ(late.signal, std::nullopt);
  EXPECT_EQ(late.error, "`/bin/sh` exceeded the " + test_support::scaled_seconds(2) +
                            "s timeout and was killed. Suggestion: raise --timeout or simplify "
                            "the prompt");

  const domain::ProcessOutcome cancelled = attempt(sh("sleep 30"), true);
  EXPECT_EQ(cancelled.status, Status::cancelled);
  EXPECT_EQ(cancelled.error,
            "`/bin/sh` was cancelled: tallyforge terminated it and its descendants before it "
            "finished. Suggestion: re-run when the work should complete");

  const domain::ProcessOutcome missing = attempt(ProcessJob{{"/nonexistent/harness", "-p"}});
  EXPECT_EQ(missing.status, Status::spawn_error);
  EXPECT_TRUE(missing.duration_ms.has_value());
  EXPECT_TRUE(missing.line_times.stamps.empty());
  EXPECT_EQ(missing.error,
            "failed to spawn `/nonexistent/harness`: No such file or directory (os error 2). "
            "Suggestion: check the binary exists and is executable (try `tallyforge detect`)");

  const domain::ProcessOutcome never = cancelled_outcome(sh("true"));
  EXPECT_EQ(never.status, Status::cancelled);
  EXPECT_EQ(never.duration_ms, 0u);
  EXPECT_TRUE(never.line_times.stamps.empty());
}

TEST(HarnessAttempt, DeadlinePastTheClockNeverWraps) {
  // The longest timeout a job can carry: its deadline is the clock's last
  // instant, not one that wrapped into the past.
  ProcessJob job = sh("echo done");
  job.timeout = std::chrono::nanoseconds::max();
  const domain::ProcessOutcome outcome = attempt(job);
  EXPECT_EQ(outcome.status, Status::ok);
  EXPECT_EQ(outcome.stdout_text, "done\n");
}

TEST(HarnessAttempt, TimeoutTakesTheWholeGroup) {
  testing::SubreaperScope reaper;
  // The grandchild ignores SIGTERM, so only the group's SIGKILL ends it.
  const domain::ProcessOutcome outcome =
      attempt(printing_then_sleeping("sh -c 'trap \"\" TERM; echo $$; exec sleep 300' & wait"));
  EXPECT_EQ(outcome.status, Status::timeout);
  const pid_t grandchild = std::stoi(outcome.stdout_text);
  int signal_number = 0;
  EXPECT_TRUE(testing::ended_by_signal(grandchild, &signal_number));
  EXPECT_EQ(signal_number, SIGKILL);
}

// Records the lines it sees; asks to stop at a given line.
class Recorder final : public LineObserver {
 public:
  explicit Recorder(std::string stop_at = {}) : m_stop_at(std::move(stop_at)) {}
  bool observe(std::string_view line) override {
    lines.emplace_back(line);
    return !m_stop_at.empty() && line == m_stop_at;
  }
  std::vector<std::string> lines;

 private:
  std::string m_stop_at;
};

TEST(ObservedTurn, LinesAsTheyArrive) {
  std::atomic<bool> cancel{false};
  Recorder recorder;
  const domain::ProcessOutcome outcome = run_observed_turn(
      sh("printf 'a\\r\\nb\\n'; sleep 0.05; printf 'last'; exit 4"), {&cancel, nullptr}, recorder);
  EXPECT_EQ(recorder.lines, (std::vector<std::string>{"a", "b", "last"}));
  EXPECT_EQ(outcome.status, Status::nonzero);
  EXPECT_EQ(outcome.exit_code, 4);
  EXPECT_EQ(outcome.stdout_text, "a\r\nb\nlast");
}

TEST(ObservedTurn, ObserverStopEndsTheTurn) {
  std::atomic<bool> cancel{false};
  Recorder recorder("stop");
  const domain::ProcessOutcome outcome = run_observed_turn(
      sh("echo go; echo stop; echo after; sleep 30"), {&cancel, nullptr}, recorder);
  EXPECT_EQ(outcome.status, Status::ok);
  EXPECT_EQ(outcome.exit_code, std::nullopt);
  EXPECT_EQ(recorder.lines.front(), "go");
  EXPECT_EQ(recorder.lines.back(), "stop");
}

// Records every event a live turn hands to its sink.
class EventRecorder final : public EventSink {
 public:
  bool on_event(std::string_view, const domain::ActionEvent& event) override {
    events.push_back(event);
    return false;
  }
  std::vector<domain::ActionEvent> events;
};

// The live stream and the after-run reading must see the same events, with
// the same indexes, also for lines the strict reader would refuse: nesting
// deeper than its limit, a repeated key, white space JSON does not know.
TEST(ObservedTurn, StreamedEventsMatchTheAfterRunReading) {
  std::string deep_input = std::string(200, '[') + std::string(200, ']');
  const std::vector<std::string> lines = {
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"a","name":"Deep","input":)" +
          deep_input + "}]}}",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"x","text":"second"}]}})",
      // A no-break space before the value: trimmed by both readings.
      "\xc2\xa0"
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"b","name":"Read","input":{}}]}})",
  };
  std::string output;
  EventRecorder sink;
  TurnObserver observer("claude-code", &sink);
  for (const std::string& line : lines) {
    EXPECT_FALSE(observer.observe(line));
    output += line + "\n";
  }
  const std::optional<domain::ParsedEvents> after_run =
      domain::parse_output(output, domain::OutputFormat::stream_json);
  ASSERT_TRUE(after_run.has_value());
  ASSERT_EQ(after_run->events.size(), 3U);
  EXPECT_EQ(sink.events, after_run->events);
  EXPECT_EQ(sink.events[0].name, "Deep");
  EXPECT_EQ(sink.events[1].output, "second");
  EXPECT_EQ(sink.events[2].index, 2U);
}

}  // namespace
}  // namespace tallyforge::io
