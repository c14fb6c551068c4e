// Test helper: a loopback listener (TCP on 127.0.0.1 with a port the system
// picks, or a unix socket) whose accepted connections are handed to a
// script on a thread of their own. Each connection's request head and body
// are read first, so scripts see the request the client sent.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/domain/servers/http_wire.hpp"

namespace tallyforge::test_support {

inline void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// Reads one request (head and Content-Length body); empty on a closed peer.
inline std::string read_request(int fd) {
  std::string data;
  char buffer[4096];
  for (;;) {
    const std::size_t end = data.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t length = 0;
      const std::size_t at = data.find("Content-Length: ");
      if (at != std::string::npos && at < end) length = std::stoul(data.substr(at + 16));
      if (data.size() >= end + 4 + length) return data;
    }
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return data;
    data.append(buffer, static_cast<std::size_t>(got));
  }
}

class LoopbackServer {
 public:
  // `script(fd, request)` answers one connection; the helper closes it.
  using Script = std::function<void(int, const std::string&)>;

  // TCP on 127.0.0.1, port chosen by the system.
  explicit LoopbackServer(Script script) : m_script(std::move(script)) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      std::abort();
    socklen_t length = sizeof address;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_address = domain::servers::ControlAddress::tcp(ntohs(address.sin_port));
    start();
  }

  // A unix socket at `path`.
  LoopbackServer(Script script, const std::string& path) : m_script(std::move(script)) {
    m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      std::abort();
    m_address = domain::servers::ControlAddress::unix_socket(path);
    start();
  }

  ~LoopbackServer() {
    ::shutdown(m_listener, SHUT_RDWR);
    m_acceptor.join();
    ::close(m_listener);
    for (auto& handler : m_handlers) handler.join();
  }

  const domain::servers::ControlAddress& address() const { return m_address; }

  std::vector<std::string> requests() {
    std::lock_guard lock(m_mutex);
    return m_requests;
  }

 private:
  void start() {
    ::listen(m_listener, 16);
    m_acceptor = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard lock(m_mutex);
        m_handlers.emplace_back([this, fd] {
          const std::string request = read_request(fd);
          {
            std::lock_guard inner(m_mutex);
            m_requests.push_back(request);
          }
          m_script(fd, request);
          ::close(fd);
        });
      }
    });
  }

  Script m_script;
  int m_listener = -1;
  domain::servers::ControlAddress m_address;
  std::thread m_acceptor;
  std::mutex m_mutex;
  std::vector<std::thread> m_handlers;
  std::vector<std::string> m_requests;
};

}  // namespace tallyforge::test_support
