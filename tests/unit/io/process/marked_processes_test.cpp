/*
 * Starts real shells that carry a marker variable and checks that stopping by marker ends exactly
 * those: SIGTERM first, SIGKILL after the grace period for those that stay. Markers that could not
 * be an environment entry are refused with an error. The /proc reading and the pid listing
 * underneath are checked on their own. Children report "ready" over their pipe before a test goes
 * on, so no signal can arrive before their setup is done.
 */
#include "core/io/process/marked_processes.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/io/process/child_process.hpp"
#include "tests/unit/io/child_helpers.hpp"

namespace tallyforge::io {
namespace {

using namespace std::chrono_literals;

// A marker no other process (nor another test run) carries.
ProcessMarker unique_marker() {
  static int counter = 0;
  // The pid separates concurrent test runs and the counter separates calls within one run, such as
  // 4711-1 and then 4711-2.
  return {"TALLYFORGE_TEST_MARKER", std::to_string(::getpid()) + "-" + std::to_string(++counter)};
}

// A shell that carries `entry` in its environment, ready once it returns.
PipedChild marked_child(const std::string& name, const std::string& value,
                        const std::string& script) {
  // The script runs before "ready", so a trap is in place by the time the line is read. The exec
  // keeps both pid and environment, so the sleep is still the marked process that child.pid()
  // names.
  Command command = testing::shell(script + "; echo ready; exec sleep 100");
  command.environment.set(name, value);
  auto child = spawn_piped(std::move(command), nullptr);
  EXPECT_TRUE(child.has_value());
  EXPECT_EQ(testing::expect_line(*child), "ready\n");
  return std::move(*child);
}

bool still_running(PipedChild& child) {
  // The deadline lies just ahead, so this is a brief poll: a child that has not ended by then
  // counts as running.
  return wait_child_until(child, std::chrono::steady_clock::now() + 1ms).kind ==
         WaitOutcome::Kind::still_running;
}

TEST(MarkedProcesses, RefusedMarkersSignalNothing) {
  struct Case {
    ProcessMarker marker;
    std::string error;
  };
  // The explicit lengths keep the embedded NULs, which a plain literal would cut off. A name with
  // both '=' and NUL is reported for its '='. The last case pins how the message escapes quotes,
  // backslashes and control characters.
  const std::vector<Case> cases = {
      {{"", "v"}, "process marker \"\": the variable name is empty"},
      {{"A=B", "v"}, "process marker \"A=B\": a variable name cannot contain '='"},
      {{std::string("A=\0B", 4), "v"},
       "process marker \"A=\\0B\": a variable name cannot contain '='"},
      {{"A", std::string("x\0y", 3)},
       "process marker \"A\": an environment entry cannot contain NUL"},
      {{std::string("Q\"\\\n\t\x1b\0", 7), "v"},
       "process marker \"Q\\\"\\\\\\n\\t\\u{1b}\\0\": an environment entry cannot contain NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const auto report = stop_marked_processes(c.marker, 0s);
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error().text(), c.error);
  }
}

TEST(MarkedProcesses, NoMarkedProcessGivesAnEmptyReport) {
  const auto report = stop_marked_processes(unique_marker(), 10s);
  ASSERT_TRUE(report.has_value()) << report.error().text();
  EXPECT_TRUE(report->terminated.empty());
  EXPECT_TRUE(report->killed.empty());
  EXPECT_TRUE(report->survivors.empty());
}

TEST(MarkedProcesses, TermFirstKillAfterTheGraceAndDecoysUntouched) {
  const ProcessMarker marker = unique_marker();
  PipedChild polite = marked_child(marker.name, marker.value, "true");
  // An ignored signal stays ignored across exec, so the sleep that replaces this shell also
  // survives SIGTERM and needs SIGKILL.
  PipedChild stubborn = marked_child(marker.name, marker.value, "trap '' TERM");
  // Near misses: the marker is a prefix of this value, and below of the name, so a prefix match
  // would stop them too.
  PipedChild other_value = marked_child(marker.name, marker.value + "x", "true");
  PipedChild longer_name = marked_child(marker.name + "X", marker.value, "true");

  const auto report = stop_marked_processes(marker, 200ms);
  ASSERT_TRUE(report.has_value()) << report.error().text();
  std::vector<pid_t> both = {polite.pid(), stubborn.pid()};
  // The report lists pids in ascending order, while the start order need not be ascending once
  // pids wrap around.
  std::sort(both.begin(), both.end());
  EXPECT_EQ(report->terminated, both);
  // The stubborn child is in both lists: it was sent SIGTERM first and SIGKILL later.
  EXPECT_EQ(report->killed, std::vector<pid_t>{stubborn.pid()});
  EXPECT_TRUE(report->survivors.empty());

  EXPECT_FALSE(still_running(polite));
  EXPECT_FALSE(still_running(stubborn));
  EXPECT_TRUE(still_running(other_value));
  EXPECT_TRUE(still_running(longer_name));
}

TEST(MarkedProcesses, EnvironReadingMatchesWholeEntriesOnly) {
  const ProcessMarker marker = unique_marker();
  // A shell that stays itself after "ready": one that execs next would have
  // its /proc/<pid>/environ read empty while the exec swaps its memory.
  Command command = testing::shell("echo ready; while :; do sleep 1; done");
  command.environment.set(marker.name, marker.value);
  auto spawned = spawn_piped(std::move(command), nullptr);
  ASSERT_TRUE(spawned.has_value());
  PipedChild child = std::move(*spawned);
  ASSERT_EQ(testing::expect_line(child), "ready\n");
  const std::string entry = marker.name + "=" + marker.value;
  EXPECT_TRUE(read_environ(child.pid(), entry));
  // With a value of 4711-3 this looks for 711-3 after the '='; the next line looks for the bare
  // name. Neither is a whole entry.
  EXPECT_FALSE(read_environ(child.pid(), marker.name + "=" + marker.value.substr(1)));
  EXPECT_FALSE(read_environ(child.pid(), marker.name));

  const auto pids = list_pids();
  ASSERT_TRUE(pids.has_value());
  EXPECT_NE(std::find(pids->begin(), pids->end(), child.pid()), pids->end());
  // The listing does not leave out the calling process.
  EXPECT_NE(std::find(pids->begin(), pids->end(), ::getpid()), pids->end());
}

}  // namespace
}  // namespace tallyforge::io
