/*
 * Checks two-stage interruption: a first SIGINT or SIGTERM only raises a flag that running work
 * can poll, and a second signal ends the program with 130 after killing the registered child
 * process groups. Signal cases run in a forked child that reports through its exit code, where
 * each failing step has its own number. The group registry is checked directly in the test
 * process.
 */
#include "core/io/process/signals.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "core/io/process/child_process.hpp"
#include "tests/unit/io/child_helpers.hpp"

namespace tallyforge::io {
namespace {

// Runs `body` in a forked child (the handlers and the flag are process-wide
// and cannot be undone) and returns its raw wait status.
template <class Body>
int in_forked_child(Body body) {
  const pid_t pid = ::fork();
  // _exit skips exit handlers and stdio flushing, which would otherwise run a second time in this
  // copy of the test program.
  if (pid == 0) ::_exit(body());
  int status = 0;
  // A signal can interrupt the wait before the child ends; retrying keeps status from being read
  // while still unset.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

TEST(Signals, FirstSignalOnlySetsTheFlag) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    const int status = in_forked_child([signal_number] {
      std::atomic<bool> run_cancel{false};
      if (!install_interrupt_handlers()) return 10;
      if (signal_cancelled() || cancel_requested(run_cancel)) return 11;
      ::kill(::getpid(), signal_number);
      // An unblocked signal a single-threaded process sends itself is handled before kill returns,
      // so no wait is needed here.
      return signal_cancelled() && cancel_requested(run_cancel) ? 0 : 12;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(Signals, RunCancelFlagAloneCancels) {
  std::atomic<bool> run_cancel{true};
  EXPECT_TRUE(cancel_requested(run_cancel));
}

TEST(Signals, SecondSignalExitsWith130AndKillsTheHarnessGroups) {
  const std::pair<int, int> sequences[] = {{SIGINT, SIGINT}, {SIGTERM, SIGINT}};
  for (const auto& [first, second] : sequences) {
    SCOPED_TRACE(std::to_string(first) + " then " + std::to_string(second));
    // The harness and its background process end up re-parented to us when
    // the forked run dies, so we can tell how they ended.
    testing::SubreaperScope subreaper;
    // Carries the two pids out of the forked run, which is gone by the time they are needed.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const int status = in_forked_child([&, first = first, second = second] {
      ::close(report[0]);
      if (!install_interrupt_handlers()) return 10;
      // The shell puts one sleep in the background, prints its pid and then becomes the second
      // sleep, so killing the direct child alone would leave the first one running.
      auto child = spawn_piped(testing::shell("sleep 100 & echo $!; exec sleep 100"), nullptr);
      if (!child) return 11;
      const std::string grandchild = testing::expect_line(*child);
      const std::string pids = std::to_string(child->pid()) + " " + grandchild;
      if (::write(report[1], pids.data(), pids.size()) != static_cast<ssize_t>(pids.size())) {
        return 12;
      }
      ::close(report[1]);
      ::kill(::getpid(), first);
      if (!signal_cancelled()) return 13;
      ::kill(::getpid(), second);
      return 14;  // not reached: the second signal ends the process
    });
    ::close(report[1]);
    char buffer[64] = {};
    // The parent's write end is closed by now, so a run that failed before writing gives 0 here
    // instead of blocking. One byte is left free to keep the text terminated for strtol.
    const ssize_t got = ::read(report[0], buffer, sizeof buffer - 1);
    ::close(report[0]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    ASSERT_GT(got, 0);
    char* rest = nullptr;
    // For "4711 4712" the first call stops at the space and leaves rest there, so the second reads
    // 4712.
    const pid_t harness = static_cast<pid_t>(std::strtol(buffer, &rest, 10));
    const pid_t background = static_cast<pid_t>(std::strtol(rest, nullptr, 10));
    int ending = 0;
    EXPECT_TRUE(testing::ended_by_signal(harness, &ending));
    EXPECT_EQ(ending, SIGKILL);
    EXPECT_TRUE(testing::ended_by_signal(background, &ending));
    EXPECT_EQ(ending, SIGKILL);
  }
}

TEST(Signals, RegistryHoldsGroupsUntilRemoved) {
  // The registry is shared by the whole process, so counts are compared with the starting value
  // and not with zero.
  const std::size_t before = registered_child_groups();
  // Group 0 is refused; to kill, a pid of 0 means the caller's own group.
  EXPECT_FALSE(register_child_group(0));
  EXPECT_TRUE(register_child_group(999999));
  EXPECT_EQ(registered_child_groups(), before + 1);
  unregister_child_group(123456);  // never registered: ignored
  EXPECT_EQ(registered_child_groups(), before + 1);
  unregister_child_group(999999);
  EXPECT_EQ(registered_child_groups(), before);
}

}  // namespace
}  // namespace tallyforge::io
