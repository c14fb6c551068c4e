// The loopback HTTP/1.1 client of the control servers: connect to a TCP port
// on 127.0.0.1 or to a unix socket, make one blocking exchange per
// connection, or follow a server-sent event stream on one.
//
// Nothing here talks to any address but 127.0.0.1 and a unix socket path.
// Every connection has a receive and a send timeout (the target's). Errors
// are HttpIoError values, a kind plus a finished message; texts of
// http_request failures begin "the control server" so callers can embed them.
// A response that does not come within the receive timeout is a timed_out
// error that says how long it waited, never one that reads as a cut-off
// answer.
// An interrupted receive is retried, so a signal never looks like a closed
// stream; the caller's loop sees its flags at the next timeout.
//
// Thread-safe: no shared state; each exchange has its own connection, and an
// EventStream is read by one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>

#include "core/domain/servers/http_wire.hpp"
#include "core/support/fs.hpp"

namespace tallyforge::io::servers {

using domain::servers::ControlAddress;
using domain::servers::HttpRequestSpec;

struct HttpIoError {
  enum class Kind : std::uint8_t {
    invalid_data,
    unexpected_eof,
    invalid_input,
    timed_out,  // a receive or send ran into the socket's timeout
    other,
    system,  // any other failing system call; `os_code` holds its number
  };
  Kind kind = Kind::other;
  int os_code = 0;
  std::string message;
};

// Where to send and how long each receive and send may wait.
struct ControlTarget {
  ControlAddress address;
  std::chrono::nanoseconds timeout{std::chrono::seconds(60)};
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;  // decoded as UTF-8, invalid bytes replaced
};

// Connects and sets both socket timeouts. A zero timeout fails with
// "cannot set a 0 duration timeout" after the connect.
std::expected<support::Fd, HttpIoError> connect_control_server(const ControlAddress& address,
                                                               std::chrono::nanoseconds timeout);

std::expected<void, HttpIoError> write_http_request(int fd, const HttpRequestSpec& request,
                                                    const ControlAddress& address);

// Lets another thread end an exchange that is waiting on its server: abort()
// shuts the exchange's connection down, so its receive returns at once (and
// an exchange that has not connected yet fails). Thread-safe.
class ExchangeAbort {
 public:
  void abort();
  // Registers the exchange's connection; false when already aborted.
  bool attach(int fd);
  void detach();

 private:
  std::mutex m_mutex;
  int m_fd = -1;
  bool m_aborted = false;
};

// Connect, write, read the whole response, close. Any status is a success.
std::expected<HttpResponse, HttpIoError> http_request(const ControlTarget& target,
                                                      const HttpRequestSpec& request,
                                                      ExchangeAbort* abort = nullptr);

struct EventRead {
  enum class Kind : std::uint8_t { payload, timed_out, refused, failed, closed };
  Kind kind = Kind::closed;
  std::string payload;                        // payload
  std::uint16_t status = 0;                   // refused
  domain::servers::EventStreamError error{};  // failed
};

// One open event-stream response, over a connection on which the event
// request was already written.
class EventStream {
 public:
  explicit EventStream(support::Fd connection) : m_connection(std::move(connection)) {}

  EventRead next();

 private:
  support::Fd m_connection;
  domain::servers::EventStreamDecoder m_decoder;
};

}  // namespace tallyforge::io::servers
