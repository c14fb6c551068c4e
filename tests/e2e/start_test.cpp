// The built program's start: roles chosen by the internal switches, help and
// usage errors, the dispatcher's error line, and closed or broken standard
// streams. The program runs in a temporary HOME with a small fork/exec
// helper of its own, so a fault in the program's process code cannot hide
// itself here.
#include "core/domain/errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Launch {
  std::vector<std::string> args = {};
  std::vector<std::string> env = {};  // added to the clean environment
  bool close_stdin = false;
  bool close_stdout = false;
  bool close_stderr = false;
  bool broken_stdout = false;  // a pipe whose reader is gone
};

struct Outcome {
  int status = -1;  // the exit status, -1 when a signal ended the process
  int signal = 0;
  std::string out;
  std::string err;
};

class StartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tallyforge-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_home = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(m_home); }

  Outcome run(const Launch& launch) const;

 private:
  std::filesystem::path m_home;
};

[[noreturn]] void child(const Launch& launch, const std::vector<std::string>& env, int out,
                        int err) {
  auto redirect = [](int from, int to) {
    if (::dup2(from, to) == -1) ::_exit(127);
  };
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  redirect(null, 0);
  redirect(out, 1);
  redirect(err, 2);
  if (launch.broken_stdout) {
    int broken[2];
    if (::pipe(broken) != 0) ::_exit(127);
    ::close(broken[0]);
    redirect(broken[1], 1);
  }
  if (launch.close_stdin) ::close(0);
  if (launch.close_stdout) ::close(1);
  if (launch.close_stderr) ::close(2);

  std::vector<char*> argv{const_cast<char*>(TALLYFORGE_BINARY)};
  for (const std::string& arg : launch.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ::execve(TALLYFORGE_BINARY, argv.data(), envp.data());
  ::_exit(127);
}

Outcome StartTest::run(const Launch& launch) const {
  std::vector<std::string> env = {"HOME=" + m_home.string(),
                                  "XDG_CONFIG_HOME=" + (m_home / "config").string(),
                                  "XDG_STATE_HOME=" + (m_home / "state").string(),
                                  "TMPDIR=" + m_home.string(), "PATH=/usr/bin:/bin"};
  env.insert(env.end(), launch.env.begin(), launch.env.end());
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) child(launch, env, out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);

  Outcome outcome;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      sinks[i]->append(buffer, static_cast<std::size_t>(got));
    }
  }
  int wait_status = 0;
  while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wait_status)) outcome.status = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) outcome.signal = WTERMSIG(wait_status);
  return outcome;
}

std::string not_built_line(std::string_view command) {
  return "tallyforge: " + tallyforge::domain::CoreError::not_built(command).message() + "\n";
}

constexpr const char* k_mock_reply = R"({"result":"mock ok"})";

TEST_F(StartTest, NoArgumentsPrintsTheHelpOnStderr) {
  Outcome outcome = run({});
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err.rfind("One CLI across many agentic coding harnesses.", 0), 0u);
  EXPECT_NE(outcome.err.find("\nUsage: tallyforge <COMMAND>\n"), std::string::npos);
}

TEST_F(StartTest, VersionAndHelpGoToStdout) {
  Outcome version = run({.args = {"--version"}});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "tallyforge 0.25.1\n");
  EXPECT_EQ(version.err, "");

  Outcome help = run({.args = {"help", "history"}});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: tallyforge history <COMMAND>"), std::string::npos);
  EXPECT_EQ(help.err, "");
}

TEST_F(StartTest, UsageErrorIsOneMessageWithStatusTwo) {
  Outcome outcome = run({.args = {"run", "--model", "--foo"}});
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err,
            "error: a value is required for '--model <MODEL>' but none was supplied\n\n"
            "Usage: tallyforge run [OPTIONS] [-- <HARNESS_ARG>...]\n\n"
            "For more information, try '--help'.\n");
}

TEST_F(StartTest, StubCommandsReportOneErrorLine) {
  struct Row {
    std::vector<std::string> args;
    std::string command;
  };
  const std::vector<Row> rows = {
      {{"run", "--prompt", "hi"}, "run"},
      {{"list"}, "list"},
      {{"history", "list"}, "history"},
      {{"usage"}, "usage"},
      {{"interrupt", "--session", "a"}, "interrupt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    Outcome outcome = run({.args = row.args});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, not_built_line(row.command));
  }
}

TEST_F(StartTest, MockHarnessSwitchBypassesTheGrammar) {
  // The empty value counts, and a word the grammar would refuse reaches it.
  Outcome by_switch =
      run({.args = {"--bogus"}, .env = {"TALLYFORGE_INTERNAL_MOCK_HARNESS="}});
  EXPECT_EQ(by_switch.status, 0);
  EXPECT_EQ(by_switch.out, k_mock_reply);
  EXPECT_EQ(by_switch.err, "");

  Outcome by_subcommand = run({.args = {"mock-harness"}});
  EXPECT_EQ(by_subcommand.status, 0);
  EXPECT_EQ(by_subcommand.out, k_mock_reply);
  EXPECT_EQ(by_subcommand.err, "");
}

TEST_F(StartTest, SweeperSwitchWinsAndNeverReportsSuccess) {
  const std::string refusal =
      "tallyforge: TALLYFORGE_INTERNAL_APP_SERVER_SWEEPER=/nowhere is not a shared app-server "
      "pool entry: the server sweeper is not available in this build\n";
  for (bool with_mock : {false, true}) {
    SCOPED_TRACE(with_mock);
    Launch launch{.args = {"--version"},
                  .env = {"TALLYFORGE_INTERNAL_APP_SERVER_SWEEPER=/nowhere"}};
    if (with_mock) launch.env.push_back("TALLYFORGE_INTERNAL_MOCK_HARNESS=1");
    Outcome outcome = run(launch);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, refusal);
  }
}

TEST_F(StartTest, ClosedOrBrokenStandardStreams) {
  Outcome no_stdout = run({.args = {"--version"}, .close_stdin = true, .close_stdout = true});
  EXPECT_EQ(no_stdout.signal, 0);
  EXPECT_EQ(no_stdout.status, 0);

  Outcome stub = run({.args = {"list"}, .close_stdin = true, .close_stdout = true});
  EXPECT_EQ(stub.status, 2);
  EXPECT_EQ(stub.err, not_built_line("list"));

  Outcome no_stderr = run({.args = {"bogus"}, .close_stderr = true});
  EXPECT_EQ(no_stderr.signal, 0);
  EXPECT_EQ(no_stderr.status, 2);

  // A reader that went away makes writes fail; it never kills the process.
  Outcome broken = run({.args = {"--help"}, .broken_stdout = true});
  EXPECT_EQ(broken.signal, 0);
  EXPECT_EQ(broken.status, 0);
}

}  // namespace
