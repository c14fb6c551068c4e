/*
 * Runs real shell commands through the spawn, read, wait, stop and finish calls and checks what
 * comes back: bytes, line stamps, exit statuses, signals, descriptors and process groups. The
 * usual path is spawn_piped, then reading lines or waiting, then moving the child into
 * finish_child, which hands back the collected texts and stamps. Its second argument is true where
 * the child may still be running and has to be stopped, and false where a wait has already seen it
 * exit. Anything needed from the handle, such as the pid, has to be read before that move. Tests
 * that alter the whole process, such as PATH or the signal mask, restore it before asserting,
 * because a failed ASSERT returns at once.
 */
#include "core/io/process/child_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/domain/errors.hpp"
#include "core/io/process/signals.hpp"
#include "core/support/text/utf8.hpp"
#include "tests/unit/io/child_helpers.hpp"
#include "tests/unit/temp_dir.hpp"

namespace tallyforge::io {
namespace {

using testing::expect_line;
using testing::patient_deadline;
using testing::shell;

// Reads until something other than a line comes back. A timeout or an overlong line fails the
// expectation but still returns what was collected, so the caller's comparison shows how far the
// output got.
std::vector<std::string> read_all_lines(PipedChild& child) {
  std::vector<std::string> lines;
  while (true) {
    NextLine next = next_stdout_line(child, patient_deadline());
    if (next.kind != NextLine::Kind::line) {
      EXPECT_EQ(next.kind, NextLine::Kind::ended);
      return lines;
    }
    // Each entry is a string of its own, so later reads cannot change lines already collected.
    lines.emplace_back(next.bytes);
  }
}

// Returns the raw wait status, not the exit code: a normal exit with code 0 gives 0, but exit code
// 1 would give 256. Callers may therefore compare only with 0 unless they decode it.
int wait_for_exit(PipedChild& child) {
  const WaitOutcome outcome = wait_child_until(child, patient_deadline());
  EXPECT_EQ(outcome.kind, WaitOutcome::Kind::exited);
  return outcome.raw_status;
}

// The listing opens a descriptor of its own, which appears in the set too. Two calls still compare
// equal when nothing leaked, because the kernel hands out the lowest free number both times.
std::set<std::string> open_descriptors() {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

TEST(ChildProcess, LinesKeepTheirBytesAndArriveInOrder) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"last line without newline", "printf 'a\\nb'", {"a\n", "b"}},
      {"carriage return kept", "printf 'x\\r\\ny\\n'", {"x\r\n", "y\n"}},
      {"long line arrives whole",
       "head -c 20000 /dev/zero | tr '\\0' x",
       {std::string(20000, 'x')}},
      {"no output", "true", {}},
      {"invalid UTF-8 kept raw", "printf '\\377ok\\n'", {"\xffok\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = spawn_piped(shell(c.script), nullptr);
    ASSERT_TRUE(child.has_value()) << child.error().text();
    EXPECT_EQ(read_all_lines(*child), c.lines);
    // Asking again after the end must report the end again rather than block or fail.
    EXPECT_EQ(next_stdout_line(*child, patient_deadline()).kind, NextLine::Kind::ended);
    EXPECT_EQ(wait_for_exit(*child), 0);

    const FinishedOutput output = finish_child(std::move(*child), false);
    // The expected text is the raw lines joined and then decoded, so the case with byte 0xff
    // compares against its replacement while the line check above compares the raw byte.
    std::string joined;
    for (const std::string& line : c.lines) joined += line;
    EXPECT_EQ(output.stdout_text, support::decode_lossy(joined));
    // Every line is stamped: the first stamp starts at line 0, stamps go
    // forward in lines and never back in time.
    EXPECT_EQ(output.stdout_stamps.empty(), c.lines.empty());
    for (std::size_t i = 0; i < output.stdout_stamps.size(); ++i) {
      const domain::LineStamp& stamp = output.stdout_stamps[i];
      if (i == 0) {
        EXPECT_EQ(stamp.first_line, 0u);
      } else {
        EXPECT_LT(output.stdout_stamps[i - 1].first_line, stamp.first_line);
        // Strictly less, so two stamps may not share a millisecond: lines completed in the same
        // millisecond have to fall under one stamp.
        EXPECT_LT(output.stdout_stamps[i - 1].offset_ms, stamp.offset_ms);
      }
      EXPECT_LT(stamp.first_line, c.lines.size());
    }
    EXPECT_EQ(output.stderr_text, "");
  }
}

// A line longer than the caller's limit is given up, ended or not, and the
// lines before it are all the output keeps.
TEST(ChildProcess, LineOverTheLimitIsGivenUpAndDropped) {
  const struct {
    const char* name;
    std::string script;
  } cases[] = {
      {"a complete line", "printf 'ok\\n0123456789\\nlater\\n'"},
      {"a line that never ends", "printf 'ok\\n'; while :; do printf 0123456789; done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = spawn_piped(shell(c.script), nullptr);
    ASSERT_TRUE(child.has_value()) << child.error().text();
    // The limit is 10 bytes. "ok\n" has 3 and passes; the ten digits with their newline make 11,
    // which must already count as too long.
    NextLine first = next_stdout_line(*child, patient_deadline(), 10);
    ASSERT_EQ(first.kind, NextLine::Kind::line);
    EXPECT_EQ(first.bytes, "ok\n");
    EXPECT_EQ(next_stdout_line(*child, patient_deadline(), 10).kind, NextLine::Kind::too_long);
    // Without this step the output could still hold text that was read but not handed out, such as
    // "later\n" in the first case.
    drop_undelivered_stdout(*child);
    // The second script loops forever, so finishing has to stop the child instead of waiting for
    // it.
    const FinishedOutput output = finish_child(std::move(*child), true);
    EXPECT_EQ(output.stdout_text, "ok\n");
    ASSERT_EQ(output.stdout_stamps.size(), 1u);
    EXPECT_EQ(output.stdout_stamps[0].first_line, 0u);
  }
}

TEST(ChildProcess, InvalidUtf8IsReplacedInTheTextsOnly) {
  // The octal escapes are bytes 0xff and 0xfe, neither of which can occur in valid UTF-8. Each
  // must become one U+FFFD, which is EF BF BD in the expected texts.
  auto child = spawn_piped(shell("printf '\\377ok\\n'; printf 'e\\376' >&2"), nullptr);
  ASSERT_TRUE(child.has_value());
  // No line is taken before finishing, so this also checks that undelivered lines still reach the
  // final text.
  wait_for_exit(*child);
  const FinishedOutput output = finish_child(std::move(*child), false);
  EXPECT_EQ(output.stdout_text, "\xEF\xBF\xBDok\n");
  EXPECT_EQ(output.stderr_text, "e\xEF\xBF\xBD");
  ASSERT_EQ(output.stdout_stamps.size(), 1u);
  EXPECT_EQ(output.stdout_stamps[0].first_line, 0u);
}

TEST(ChildProcess, ShortLinesCostStampsPerReadNotPerLine) {
  // 200,000 two-byte lines written in a few large writes: each read stamps
  // all the lines it completed at once, so the stamps stay few.
  auto child = spawn_piped(shell("yes | head -n 200000"), nullptr);
  ASSERT_TRUE(child.has_value());
  // The 400,000 bytes do not fit in a default Linux pipe of 65,536, so the pipe has to be drained
  // during the wait; otherwise head would block on its write and not exit.
  wait_for_exit(*child);
  const FinishedOutput output = finish_child(std::move(*child), false);
  EXPECT_EQ(output.stdout_text.size(), 400000u);
  ASSERT_FALSE(output.stdout_stamps.empty());
  EXPECT_LT(output.stdout_stamps.size(), 1000u);
}

TEST(ChildProcess, FullStderrNeverBlocksStdout) {
  // Far more than a pipe buffer on stderr before the one stdout line: a
  // reader that waited on stdout alone would never see "done".
  auto child = spawn_piped(shell("head -c 1000000 /dev/zero | tr '\\0' e >&2; echo done"), nullptr);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(expect_line(*child), "done\n");
  EXPECT_EQ(wait_for_exit(*child), 0);
  const FinishedOutput output = finish_child(std::move(*child), false);
  EXPECT_EQ(output.stderr_text, std::string(1000000, 'e'));
}

TEST(ChildProcess, StdinPromptIsDeliveredAndClosed) {
  // The second prompt is one byte more than a default Linux pipe holds, so it cannot be delivered
  // in full until cat starts reading.
  for (const std::string& prompt : {std::string("hello\n"), std::string(65537, 'p')}) {
    SCOPED_TRACE(prompt.size());
    auto child = spawn_piped(shell("cat", StdinMode::pipe), nullptr);
    ASSERT_TRUE(child.has_value());
    ASSERT_TRUE(child->feed_stdin(prompt).has_value());
    // Feeding uses up the write end, so there is nothing left to take.
    EXPECT_FALSE(child->take_stdin().has_value());
    // cat only exits once it has seen the end of its input.
    EXPECT_EQ(wait_for_exit(*child), 0);
    EXPECT_EQ(finish_child(std::move(*child), false).stdout_text, prompt);
  }
}

TEST(ChildProcess, StdinIsTheNullDeviceUnlessPiped) {
  // cat meets the end of its input at once on the null device; if it inherited the test's own
  // stdin it could hang or print something before "end".
  auto child = spawn_piped(shell("cat; echo end"), nullptr);
  ASSERT_TRUE(child.has_value());
  EXPECT_FALSE(child->take_stdin().has_value());
  EXPECT_EQ(wait_for_exit(*child), 0);
  EXPECT_EQ(finish_child(std::move(*child), false).stdout_text, "end\n");
}

TEST(ChildProcess, WaitWithAPastDeadlineLeavesTheChildAlone) {
  auto child = spawn_piped(shell("cat", StdinMode::pipe), nullptr);
  ASSERT_TRUE(child.has_value());
  const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  EXPECT_EQ(wait_child_until(*child, past).kind, WaitOutcome::Kind::still_running);
  // stdin is still open: we can still feed the child.
  auto pipe = child->take_stdin();
  ASSERT_TRUE(pipe.has_value());
  // Closing matters as much as writing: cat runs until it sees the end of its input, so the wait
  // below relies on it.
  write_stdin_and_close(std::move(*pipe), "fed\n");
  EXPECT_EQ(wait_for_exit(*child), 0);
  EXPECT_EQ(finish_child(std::move(*child), false).stdout_text, "fed\n");
}

TEST(ChildProcess, DeadlineEndsTheWaitAndTheStopKeepsTheOutput) {
  auto child = spawn_piped(shell("echo ready; exec sleep 100"), nullptr);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(expect_line(*child), "ready\n");
  // Both calls below share this deadline. The wait uses it up, so the line read starts with it
  // already past and must report a timeout.
  const auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  EXPECT_EQ(wait_child_until(*child, soon).kind, WaitOutcome::Kind::still_running);
  EXPECT_EQ(next_stdout_line(*child, soon).kind, NextLine::Kind::timed_out);

  // Copied now because the handle is moved away on the next line.
  const pid_t pid = child->pid();
  const FinishedOutput output = finish_child(std::move(*child), true);
  EXPECT_EQ(output.stdout_text, "ready\n");
  // Reaped: the pid no longer names a process of ours.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildProcess, StopSendsTermThenKillsAfterTheGrace) {
  struct Case {
    const char* script;
    int ending_signal;
  };
  // An ignored signal stays ignored across exec, so in the second case sleep itself ignores
  // SIGTERM and only SIGKILL can end it.
  const Case cases[] = {
      {"echo ready; exec sleep 100", SIGTERM},
      {"trap '' TERM; echo ready; exec sleep 100", SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto child = spawn_process(shell(c.script), nullptr);
    ASSERT_TRUE(child.has_value());
    char ready[6] = {};
    // Waiting for this line proves that the trap is in place. A stop sent earlier could end the
    // shell with SIGTERM and fail the second case.
    ASSERT_EQ(::read(child->stdout_fd(), ready, sizeof ready), 6);  // "ready\n"
    child->stop();
    EXPECT_TRUE(child->reaped());
    ASSERT_TRUE(child->exit_status().has_value());
    EXPECT_TRUE(WIFSIGNALED(*child->exit_status()));
    EXPECT_EQ(WTERMSIG(*child->exit_status()), c.ending_signal);
  }
}

TEST(ChildProcess, NothingOfTheGroupOutlivesTheHandle) {
  enum class Ending { finish_killing, finish_after_exit, drop_handle };
  struct Case {
    const char* name;
    const char* script;  // prints the pid of a background process in the group
    Ending ending;
  };
  // A child that stays alive execs sleep rather than running it from the
  // shell: a shell blocked in wait() reaps whichever child ends first, so when
  // the group's signal ends the background process a moment before the shell
  // itself (a matter of scheduling under load), the shell would collect it and
  // the subreaper could not tell how it ended.
  const Case cases[] = {
      {"stopped at a deadline", "sleep 100 & echo $!; exec sleep 100", Ending::finish_killing},
      {"exited, grandchild holds stdout", "sleep 100 & echo $!", Ending::finish_after_exit},
      {"exited, grandchild detached from the pipes",
       "sleep 100 </dev/null >/dev/null 2>&1 & echo $!", Ending::finish_after_exit},
      {"handle dropped", "sleep 100 & echo $!; exec sleep 100", Ending::drop_handle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes orphaned descendants fall to a subreaper instead of init, so how the grandchild ended
    // can still be learned. It has to be in place before the grandchild's parent dies.
    testing::SubreaperScope subreaper;
    auto child = spawn_piped(shell(c.script), nullptr);
    ASSERT_TRUE(child.has_value());
    // atoi stops at the newline and gives 0 when there is no number, which the next check rejects.
    const pid_t grandchild = std::atoi(expect_line(*child).c_str());
    ASSERT_GT(grandchild, 0);
    switch (c.ending) {
      case Ending::finish_killing:
        finish_child(std::move(*child), true);
        break;
      case Ending::finish_after_exit:
        // The shell exits while sleep may still hold stdout open, so the wait must go by the
        // process and not by the end of the pipe.
        EXPECT_EQ(wait_for_exit(*child), 0);
        finish_child(std::move(*child), false);
        break;
      case Ending::drop_handle: {
        // The local handle dies at the closing brace without finish_child, leaving its destructor
        // to clean up the group.
        PipedChild dropped = std::move(*child);
      } break;
    }
    EXPECT_TRUE(testing::ended_by_signal(grandchild));
  }
}

TEST(ChildProcess, ChildRunsInItsOwnGroupWithACleanSlate) {
  // What the parent has must not leak into the child: an ignored signal, a
  // blocked one, a descriptor without close-on-exec.
  const auto previous = ::signal(SIGUSR1, SIG_IGN);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  // dup returns a descriptor without close-on-exec, so it would pass through exec unless the spawn
  // closes it.
  const int leaked = ::dup(STDOUT_FILENO);

  // sed reads its own status, since masks and ignored signals are inherited from the shell, and
  // prints them as "Blk <hex>" and "Ign <hex>". ls then lists its own descriptors.
  auto child = spawn_piped(
      shell("sed -n 's/^Sig\\(Ign\\|Blk\\):\\t/\\1 /p' /proc/self/status; ls /proc/self/fd"),
      nullptr);

  ::close(leaked);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::signal(SIGUSR1, previous);
  ASSERT_TRUE(child.has_value());
  // Asked before the wait, while the pid still names the child. A group id equal to the pid means
  // that the child leads its own group.
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  EXPECT_EQ(child->stop_mode(), StopMode::group);
  EXPECT_EQ(wait_for_exit(*child), 0);

  std::istringstream lines(finish_child(std::move(*child), false).stdout_text);
  std::string name, mask;
  std::map<std::string, unsigned long long> masks;
  // The count is tested before the stream is read, so the loop stops after two pairs and leaves
  // the descriptor numbers for the next loop. Where SIGUSR2 is signal 12, as on x86 Linux, a
  // leaked block would show as 800.
  for (int i = 0; i < 2 && lines >> name >> mask; ++i) masks[name] = std::stoull(mask, nullptr, 16);
  EXPECT_EQ(masks["Blk"], 0u);
  EXPECT_EQ(masks["Ign"], 0u);
  // ls sees 0, 1, 2 and its own directory handle, nothing inherited.
  std::vector<std::string> descriptors;
  for (std::string fd; lines >> fd;) descriptors.push_back(fd);
  EXPECT_EQ(descriptors, (std::vector<std::string>{"0", "1", "2", "3"}));
}

TEST(ChildProcess, WorkingDirectoryAndEnvironmentAreTheCommandsOwn) {
  const std::string dir = std::filesystem::temp_directory_path().string();
  // The "-unset" form prints its fallback only for a variable that does not exist, so an empty
  // TF_GONE would not pass for a removed one.
  Command command = shell("pwd; echo \"${TF_SET-unset}\" \"${TF_GONE-unset}\"");
  command.working_dir = dir;
  command.environment.set("TF_SET", "value with spaces");
  command.environment.set("TF_GONE", "x");
  command.environment.unset("TF_GONE");
  auto child = spawn_piped(std::move(command), nullptr);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(wait_for_exit(*child), 0);
  // The temporary directory may be reached through a symbolic link, while pwd prints the resolved
  // path when the inherited PWD does not name that directory.
  EXPECT_EQ(finish_child(std::move(*child), false).stdout_text,
            std::filesystem::canonical(dir).string() + "\nvalue with spaces unset\n");
}

TEST(ChildProcess, SpawnFailuresStartNothing) {
  struct Case {
    const char* name;
    Command command;
    std::string step;
    std::string error;
  };
  Command missing_program = shell("true");
  missing_program.program = "/nonexistent/tallyforge-no-such-program";
  Command missing_dir = shell("true");
  missing_dir.working_dir = "/nonexistent/tallyforge-no-such-dir";
  Command null_stdout = shell("true");
  null_stdout.stdout_mode = OutputMode::null_device;
  Command null_stderr = shell("true");
  null_stderr.stderr_mode = OutputMode::null_device;
  const std::vector<Case> cases = {
      {"missing program", missing_program, "exec", "No such file or directory (os error 2)"},
      // The step decides the suggestion a failed attempt's report gives.
      {"missing working directory", missing_dir, "chdir", "No such file or directory (os error 2)"},
      {"stdout not piped", null_stdout, "child stdout was not piped", "child stdout was not piped"},
      {"stderr not piped", null_stderr, "child stderr was not piped", "child stderr was not piped"},
  };
  const std::size_t groups_before = registered_child_groups();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = spawn_piped(c.command, nullptr);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().what, c.step);
    EXPECT_EQ(domain::SystemError::from_os_error(child.error()).text(), c.error);
    // With WNOHANG, -1 means that this process has no children at all; a running child would give
    // 0 and an uncollected one its pid. The check therefore also relies on earlier tests having
    // reaped theirs.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // no child was started
  }
  EXPECT_EQ(registered_child_groups(), groups_before);
}

TEST(ChildProcess, ABareNameIsLookedForInTheProgramsPath) {
  // As posix_spawnp looks: entries in order, one without the program or
  // without the right to run it skipped, "permission denied" only when no
  // entry has a program that runs.
  const test_support::TempDir dir("bare-name");
  std::filesystem::create_directories(dir / "plain");
  std::filesystem::create_directories(dir / "runs");
  // A file made by ofstream has no execute permission, so this one is found but cannot be run. The
  // other copy gets that right below.
  std::ofstream(dir / "plain" / "tf-tool") << "#!/bin/sh\necho plain\n";
  std::ofstream(dir / "runs" / "tf-tool") << "#!/bin/sh\necho runs\n";
  std::filesystem::permissions(dir / "runs" / "tf-tool", std::filesystem::perms::owner_all);
  // Copied into a string because the later setenv calls may invalidate the pointer from getenv.
  const std::string saved = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  Command command = shell("true");
  command.program = "tf-tool";
  command.args = {};

  ::setenv("PATH",
           ("/nonexistent:" + (dir / "plain").string() + ":" + (dir / "runs").string()).c_str(), 1);
  auto found = spawn_piped(command, nullptr);
  ::setenv("PATH", (dir / "plain").string().c_str(), 1);
  auto denied = spawn_piped(command, nullptr);
  ::setenv("PATH", "/nonexistent", 1);
  auto missing = spawn_piped(command, nullptr);
  ::setenv("PATH", saved.c_str(), 1);

  // The results are examined only now, with PATH restored, so a failure cannot leave later tests
  // with a broken search path.
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(wait_for_exit(*found), 0);
  EXPECT_EQ(finish_child(std::move(*found), false).stdout_text, "runs\n");
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().code, EACCES);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(ChildProcess, HooksRewriteTheCommandAndSeeTheChild) {
  struct RecordingHooks : SpawnHooks {
    void before_spawn(Command& command) override { command.args = {"-c", "echo hooked"}; }
    // The pid is compared right after spawn_piped returns, so this hook has to run before it does.
    // The starting values of -1 and false make a hook that was not called fail the test.
    void after_spawn(const ChildProcess& child) override {
      pid = child.pid();
      saw_pipes = child.stdout_fd() >= 0 && child.stderr_fd() >= 0;
    }
    pid_t pid = -1;
    bool saw_pipes = false;
  } hooks;
  auto child = spawn_piped(shell("echo original"), &hooks);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(hooks.pid, child->pid());
  EXPECT_TRUE(hooks.saw_pipes);
  EXPECT_EQ(wait_for_exit(*child), 0);
  EXPECT_EQ(finish_child(std::move(*child), false).stdout_text, "hooked\n");
}

TEST(ChildProcess, ManySpawnsLeakNoDescriptorAndNoGroup) {
  const std::set<std::string> before = open_descriptors();
  const std::size_t groups_before = registered_child_groups();
  for (int i = 0; i < 1025; ++i) {
    // Odd rounds open a stdin pipe that is not fed, even rounds use the null device, so both ways
    // of setting up stdin are checked for leaks.
    auto child =
        spawn_piped(shell("echo x", i % 2 ? StdinMode::pipe : StdinMode::null_device), nullptr);
    ASSERT_TRUE(child.has_value()) << i;
    // The group counts as registered while the handle lives, and finishing has to take it off
    // again before the next round.
    EXPECT_EQ(registered_child_groups(), groups_before + 1);
    wait_for_exit(*child);
    ASSERT_EQ(finish_child(std::move(*child), false).stdout_text, "x\n") << i;
  }
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(registered_child_groups(), groups_before);
}

TEST(ChildProcess, AnUnreadPromptNeverHoldsTheHandle) {
  // The child never reads its stdin and a descendant outside its group keeps
  // the pipe open, so the writer blocks on a full pipe: the end of the
  // handle must still stop and join it.
  testing::SubreaperScope reaper;
  // A shell without job control gives background commands /dev/null as stdin, so the pipe is first
  // copied to descriptor 3 and then passed on explicitly. setsid takes sleep out of the group,
  // beyond the reach of a group signal, and the redirected output keeps it from holding stdout.
  // setsid execs sleep in the same process here, so $! is sleep's pid.
  auto child = spawn_piped(
      shell("exec 3<&0; setsid sleep 30 <&3 >/dev/null 2>&1 3<&- & echo $!", StdinMode::pipe),
      nullptr);
  ASSERT_TRUE(child.has_value());
  // 1 << 20 is 1,048,576 bytes, sixteen default pipe buffers. Feeding reports success although
  // most of the prompt cannot be delivered.
  ASSERT_TRUE(child->feed_stdin(std::string(1 << 20, 'p')).has_value());
  // The group's stop does not reach this process, so the test keeps its pid to kill it at the end.
  const std::string escaped = expect_line(*child);
  EXPECT_EQ(wait_for_exit(*child), 0);
  static_cast<void>(finish_child(std::move(*child), false));
  ::kill(std::stoi(escaped), SIGKILL);
}

}  // namespace
}  // namespace tallyforge::io
