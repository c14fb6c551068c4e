// Test helper: a stand-in for Crush's control server. It answers the routes
// of Crush's dialect that a controlled turn uses, one connection at a time
// as a LoopbackServer hands them over, so the pooled-turn unit test and the
// `crush` driver executable of the end-to-end tests serve the same stub.
//
// What it answers: a workspace "ws_a" and a session "ses-1" for the two
// opening requests, 200 with "{}" for every other request (the health probe,
// the permission posture, prompts, cancels, permission answers), and on the
// event subscription one "message" then one "run_complete" event for each
// prompt, in the order the prompts arrive. The event stream ends when the
// client closes it.
//
// Held turn: with `hold` set, the first turn stays open after its "message"
// event until a cancel has arrived and the file `hold` exists. The file is
// the test's word that the interrupt was served, so the redirection is due
// when the run sees the turn go idle. "TURN_HELD" goes to the log when the
// hold begins.
//
// Log: each request as one line (its request line, less the protocol, and
// its body), appended to `log` when it is set.
//
// Thread-safe: `answer` runs on every connection's thread at once.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "tests/unit/io/servers/loopback_server.hpp"

namespace tallyforge::test_support {

struct CrushStubOptions {
  std::string log;
  std::optional<std::string> hold;
};

class CrushStub {
 public:
  explicit CrushStub(CrushStubOptions options = {}) : m_options(std::move(options)) {}

  // Answers one connection (the LoopbackServer script).
  void answer(int fd, const std::string& request) {
    log_line(request_line(request));
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
    if (request.starts_with("POST /v1/workspaces ")) {
      send_all(fd, ok + "Content-Length: 13\r\n\r\n{\"id\":\"ws_a\"}");
    } else if (request.find("/sessions?") != std::string::npos) {
      send_all(fd, ok + "Content-Length: 14\r\n\r\n{\"id\":\"ses-1\"}");
    } else if (request.find("/events?") != std::string::npos) {
      stream_events(fd);
    } else {
      // A cancel's path also holds "/agent", so it is told apart first.
      if (request.find("/cancel?") != std::string::npos) {
        note([this] { m_cancelled = true; });
      } else if (request.find("/agent?") != std::string::npos) {
        note([this] { ++m_prompts; });
      }
      send_all(fd, ok + "Content-Length: 2\r\n\r\n{}");
    }
  }

 private:
  // "METHOD target body" of a request, on one line.
  static std::string request_line(const std::string& request) {
    std::string line = request.substr(0, request.find("\r\n"));
    if (line.ends_with(" HTTP/1.1")) line.resize(line.size() - 9);
    const std::size_t head_end = request.find("\r\n\r\n");
    if (head_end != std::string::npos && head_end + 4 < request.size()) {
      line.append(" ").append(request, head_end + 4);
    }
    return line;
  }

  void log_line(std::string line) {
    if (m_options.log.empty()) return;
    line.push_back('\n');
    std::lock_guard lock(m_log_mutex);
    const int fd = ::open(m_options.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)::write(fd, line.data(), line.size());
    ::close(fd);
  }

  template <typename Change>
  void note(Change change) {
    {
      std::lock_guard lock(m_mutex);
      change();
    }
    m_changed.notify_all();
  }

  // True once the client has closed its end of `fd`.
  static bool peer_closed(int fd) {
    pollfd watched{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&watched, 1, 0) <= 0) return false;
    if ((watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }

  // Waits until `ready` holds; false when the client went away first. The
  // hold's file is not a notification, so the wait looks again now and then.
  template <typename Ready>
  bool wait_until(int fd, Ready ready) {
    std::unique_lock lock(m_mutex);
    for (;;) {
      if (ready()) return true;
      m_changed.wait_for(lock, std::chrono::milliseconds(50));
      if (ready()) return true;
      lock.unlock();
      const bool gone = peer_closed(fd);
      lock.lock();
      if (gone) return false;
    }
  }

  void stream_events(int fd) {
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n");
    for (std::size_t turn = 1;; ++turn) {
      if (!wait_until(fd, [&] { return m_prompts >= turn; })) return;
      send_all(fd, "data: {\"type\":\"message\",\"payload\":{}}\n\n");
      if (turn == 1 && m_options.hold) {
        log_line("TURN_HELD");
        const std::string& release = *m_options.hold;
        if (!wait_until(fd, [&] { return m_cancelled && std::filesystem::exists(release); })) {
          return;
        }
      }
      send_all(fd, "data: {\"type\":\"run_complete\"}\n\n");
    }
  }

  const CrushStubOptions m_options;
  std::mutex m_log_mutex;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::size_t m_prompts = 0;
  bool m_cancelled = false;
};

}  // namespace tallyforge::test_support
