#include "tests/e2e/process_helper.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

namespace tallyforge::e2e {

namespace {

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) {
    out.push_back(text.data());
  }
  out.push_back(nullptr);
  return out;
}

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void exec_child(const ProcessSpec& spec, char** argv, char** envp, int in, int out,
                             int err) {
  const char* cwd = spec.cwd.c_str();
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &default_action, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  ::setpgid(0, 0);
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
    ::_exit(127);
  }
  if (cwd[0] != '\0' && ::chdir(cwd) != 0) {
    constexpr char k_message[] = "process helper: cannot change directory\n";
    (void)!::write(2, k_message, sizeof k_message - 1);
    ::_exit(127);
  }
  if (spec.broken_stdout) {
    int broken[2];
    if (::pipe2(broken, O_CLOEXEC) != 0 || ::dup2(broken[1], 1) < 0) ::_exit(127);
    ::close(broken[0]);
  }
  if (spec.close_stdin) ::close(0);
  if (spec.close_stdout) ::close(1);
  if (spec.close_stderr) ::close(2);
  ::execve(argv[0], argv, envp);
  constexpr char k_message[] = "process helper: cannot execute the program\n";
  (void)!::write(2, k_message, sizeof k_message - 1);
  ::_exit(127);
}

bool read_into(int& fd, std::string& sink) {
  char buffer[65536];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) {
    sink.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
    return true;
  }
  close_fd(fd);
  return false;
}

}  // namespace

Process::Process(const ProcessSpec& spec) : m_stdin_text(spec.stdin_text) {
  // A child that stops reading its input must not kill the test with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  int in[2];
  int out[2];
  int err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    return;
  }
  auto argv_texts = spec.argv;
  auto env_texts = spec.env;
  auto argv = pointers(argv_texts);
  auto envp = pointers(env_texts);
  m_pid = ::fork();
  if (m_pid == 0) {
    exec_child(spec, argv.data(), envp.data(), in[0], out[1], err[1]);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  m_stdin = in[1];
  m_stdout = out[0];
  m_stderr = err[0];
  ::fcntl(m_stdin, F_SETFL, O_NONBLOCK);
}

Process::Process(Process&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)),
      m_stdin(std::exchange(other.m_stdin, -1)),
      m_stdout(std::exchange(other.m_stdout, -1)),
      m_stderr(std::exchange(other.m_stderr, -1)),
      m_stdin_text(std::move(other.m_stdin_text)) {}

Process::~Process() {
  if (m_pid > 0) {
    kill_and_reap();
  }
  close_fd(m_stdin);
  close_fd(m_stdout);
  close_fd(m_stderr);
}

void Process::kill_and_reap() {
  ::kill(-m_pid, SIGKILL);
  int status = 0;
  while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
  }
  m_pid = -1;
}

ProcessResult Process::finish(std::chrono::milliseconds limit) {
  ProcessResult result;
  if (m_pid < 0) {
    result.err = "process helper: the process did not start";
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t written = 0;
  if (m_stdin_text.empty()) {
    close_fd(m_stdin);
  }
  while (m_stdout >= 0 || m_stderr >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    pollfd fds[3] = {{m_stdout, POLLIN, 0}, {m_stderr, POLLIN, 0}, {m_stdin, POLLOUT, 0}};
    const int ready = ::poll(fds, 3, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) {
      break;
    }
    if (ready <= 0) {
      continue;
    }
    if (fds[0].revents != 0) {
      read_into(m_stdout, result.out);
    }
    if (fds[1].revents != 0) {
      read_into(m_stderr, result.err);
    }
    if (fds[2].revents != 0) {
      const ssize_t n =
          ::write(m_stdin, m_stdin_text.data() + written, m_stdin_text.size() - written);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
      }
      if ((n < 0 && errno != EINTR && errno != EAGAIN) || written == m_stdin_text.size()) {
        close_fd(m_stdin);
      }
    }
  }
  close_fd(m_stdin);
  if (result.timed_out) {
    ::kill(-m_pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
  }
  m_pid = -1;
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

ProcessResult run_process(const ProcessSpec& spec, std::chrono::milliseconds limit) {
  Process process(spec);
  return process.finish(limit);
}

}  // namespace tallyforge::e2e
