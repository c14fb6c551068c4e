/*
 * Runs the built program in a throwaway home directory and hands back what it printed and how it
 * ended. The parent builds the environment and two pipes, forks, and reads both pipes to their end
 * before it waits for the process. The child wires up its descriptors, changes directory and
 * execs, and leaves with 127 when a checked setup step or the exec fails.
 */
#include "tests/e2e/e2e_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tallyforge::e2e {
namespace {

namespace fs = std::filesystem;

// The argv and envp arrays only borrow the strings of `launch` and `env`, so both must stay alive
// until execve replaces the process.
[[noreturn]] void child(const Launch& launch, const fs::path& cwd,
                        const std::vector<std::string>& env, int out, int err) {
  auto redirect = [](int from, int to) {
    if (::dup2(from, to) == -1) ::_exit(127);
  };
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  redirect(null, 0);
  redirect(out, 1);
  redirect(err, 2);
  // The read end is closed first, so a write to standard output meets a pipe without a reader.
  // This comes after the normal redirect and so overrides it, leaving outcome.out empty.
  if (launch.broken_stdout) {
    int broken[2];
    if (::pipe(broken) != 0) ::_exit(127);
    ::close(broken[0]);
    redirect(broken[1], 1);
  }
  if (launch.close_stdin) ::close(0);
  if (launch.close_stdout) ::close(1);
  if (launch.close_stderr) ::close(2);
  if (::chdir(cwd.c_str()) != 0) ::_exit(127);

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

}  // namespace

Sandbox::Sandbox() {
  std::string pattern = (fs::temp_directory_path() / "tallyforge-e2e-XXXXXX").string();
  // mkdtemp fills in the X characters in place, which is why the pattern is a writable string and
  // is copied to m_home only afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  m_home = pattern;
  fs::create_directories(work());
}

Sandbox::~Sandbox() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(m_home, ignored);
}

fs::path Sandbox::write_file(const fs::path& path, const std::string& text, fs::perms mode) const {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  // The temporary stream is already closed here, so even a read-only mode cannot stop the write.
  fs::permissions(path, mode);
  return path;
}

Outcome Sandbox::run(const Launch& launch) const {
  std::vector<std::string> env = {"HOME=" + m_home.string(),
                                  "XDG_CONFIG_HOME=" + config_home().string(),
                                  "XDG_STATE_HOME=" + (m_home / "state").string(),
                                  "TMPDIR=" + m_home.string(), "PATH=/usr/bin:/bin"};
  env.insert(env.end(), launch.env.begin(), launch.env.end());
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) child(launch, launch.cwd.value_or(work()), env, out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);

  Outcome outcome;
  // Both pipes are polled together, since a child blocked on a full standard error would never
  // finish the standard output being read.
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
        // poll skips negative descriptors, so the slot stays and the indexes still match `sinks`.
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
  // Exit 3 gives status 3 and signal 0; death by SIGKILL leaves status -1 and sets signal 9.
  if (WIFEXITED(wait_status)) outcome.status = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) outcome.signal = WTERMSIG(wait_status);
  return outcome;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<unreadable>";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace tallyforge::e2e
