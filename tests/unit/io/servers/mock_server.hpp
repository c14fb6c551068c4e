// Test helper: the built program as the mock HTTP control server
// (`serve --port N` with MOCK_HTTP_CONTROL_LOG), on a free loopback port.
// The port is found by binding port 0 and closing it; when another process
// takes it in between, the mock cannot bind and the helper tries another.
// The server counts as started once a connection to it succeeds. The
// destructor kills and reaps a server that is still running.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tallyforge::test_support {

inline std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

inline bool can_connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

class MockControlServer {
 public:
  // `fault` empty: no fault. `plus_sign`: the port is written "+N".
  explicit MockControlServer(const std::string& log_path, const std::string& fault = "",
                             bool plus_sign = false) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      m_port = free_loopback_port();
      std::vector<std::string> env = {"TALLYFORGE_INTERNAL_MOCK_HARNESS=1",
                                      "MOCK_HTTP_CONTROL_LOG=" + log_path, "PATH=/usr/bin:/bin"};
      if (!fault.empty()) env.push_back("MOCK_HTTP_CONTROL_FAULT=" + fault);
      const std::vector<std::string> args = {TALLYFORGE_BINARY, "serve", "--port",
                                             (plus_sign ? "+" : "") + std::to_string(m_port)};
      std::vector<char*> argv;
      for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
      envp.push_back(nullptr);
      if (::posix_spawn(&m_pid, TALLYFORGE_BINARY, nullptr, nullptr, argv.data(), envp.data()) != 0)
        std::abort();
      for (;;) {
        if (can_connect(m_port)) return;
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
          m_pid = -1;
          break;  // could not bind: another port
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    std::abort();
  }
  ~MockControlServer() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  MockControlServer(const MockControlServer&) = delete;
  MockControlServer& operator=(const MockControlServer&) = delete;

  std::uint16_t port() const { return m_port; }

  // Waits for the server's own exit and returns its status (-1 for a signal).
  int wait_exit() {
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t m_pid = -1;
  std::uint16_t m_port = 0;
};

}  // namespace tallyforge::test_support
