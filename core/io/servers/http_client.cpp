// Sockets for the control-server client. A connect interrupted by a signal
// goes on in the kernel, so it is finished by polling for writability and
// reading SO_ERROR rather than by calling connect again. Every receive and
// send retries EINTR; the socket timeouts (SO_RCVTIMEO, SO_SNDTIMEO) bound
// each call, which is what lets a caller's loop look at its deadline and
// cancel flags between receives.
#include "core/io/servers/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "core/support/os_error.hpp"
#include "core/support/text/utf8.hpp"

namespace tallyforge::io::servers {

namespace {

using domain::servers::BodyFraming;
using domain::servers::ChunkDecoder;
using domain::servers::HeadIncomplete;
using domain::servers::k_body_limit;
using domain::servers::k_receive_buffer;
using domain::servers::ResponseHead;
using domain::servers::ResponseHeadError;

// Both codes become timed_out, but os_code keeps the number: read_response needs it to tell its
// own receive limit (EAGAIN) from a connection the network gave up on (ETIMEDOUT).
HttpIoError system_error(int code) {
  const bool timed_out = code == EAGAIN || code == ETIMEDOUT;  // EWOULDBLOCK is EAGAIN here
  return HttpIoError{timed_out ? HttpIoError::Kind::timed_out : HttpIoError::Kind::system, code,
                     support::error_text(code) + " (os error " + std::to_string(code) + ")"};
}

HttpIoError fixed_error(HttpIoError::Kind kind, std::string message) {
  return HttpIoError{kind, 0, std::move(message)};
}

std::expected<void, HttpIoError> finish_interrupted_connect(int fd) {
  for (;;) {
    pollfd entry{fd, POLLOUT, 0};
    const int ready = ::poll(&entry, 1, -1);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready < 0) {
      return std::unexpected(system_error(errno));
    }
    // poll reports a failed connect as ready too, so only SO_ERROR tells the outcome: 0 means
    // connected, anything else is the error connect would have returned.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      return std::unexpected(system_error(errno));
    }
    if (error != 0) {
      return std::unexpected(system_error(error));
    }
    return {};
  }
}

std::expected<void, HttpIoError> connect_socket(int fd, const sockaddr* address, socklen_t length) {
  if (::connect(fd, address, length) == 0) {
    return {};
  }
  if (errno == EINTR) {
    return finish_interrupted_connect(fd);
  }
  return std::unexpected(system_error(errno));
}

std::expected<void, HttpIoError> set_timeouts(int fd, std::chrono::nanoseconds timeout) {
  // To the kernel a zero timeval means no timeout at all, so a zero or negative duration is
  // refused here instead of turning into an endless wait.
  if (timeout <= std::chrono::nanoseconds::zero()) {
    return std::unexpected(
        fixed_error(HttpIoError::Kind::invalid_input, "cannot set a 0 duration timeout"));
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  timeval value{};
  value.tv_sec = static_cast<time_t>(seconds.count());
  // The part below a second, in microseconds: 2.5 s becomes tv_sec 2 and tv_usec 500000.
  value.tv_usec = static_cast<suseconds_t>((timeout - seconds).count() / 1000);
  // A timeout under one microsecond, say 400 ns, is cut to 0 and 0 above, which would switch the
  // timeout off; the smallest step keeps it on.
  if (value.tv_sec == 0 && value.tv_usec == 0) {
    value.tv_usec = 1;
  }
  for (const int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
    if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0) {
      return std::unexpected(system_error(errno));
    }
  }
  return {};
}

// One receive of at most k_receive_buffer bytes, retrying EINTR.
std::expected<std::size_t, HttpIoError> receive(int fd, char* buffer) {
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, k_receive_buffer, 0);
    // Zero bytes means the peer closed its side. It is passed on as a value because only the
    // caller knows whether the stream may end there.
    if (got >= 0) {
      return static_cast<std::size_t>(got);
    }
    if (errno != EINTR) {
      return std::unexpected(system_error(errno));
    }
  }
}

std::string cannot_read(std::string_view reason) {
  return "the control server's answer cannot be read: " + std::string(reason);
}

// A receive limit as a person would write it: whole seconds when it is
// that, else milliseconds (a limit cut to what is left of a deadline).
std::string limit_text(std::chrono::nanoseconds limit) {
  if (limit % std::chrono::seconds(1) == std::chrono::nanoseconds::zero()) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + "s";
  }
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  // 1500 ms gives "1500ms"; 300 microseconds would round down to 0 and is shown as "1ms".
  return std::to_string(std::max<std::int64_t>(millis, 1)) + "ms";
}

// A receive that ran into its limit: the server is slow, and nothing it
// sent was lost, so the answer was not "cut short".
HttpIoError silent_for(std::chrono::nanoseconds limit, bool answer_begun) {
  return fixed_error(
      HttpIoError::Kind::timed_out,
      answer_begun
          ? "the control server's answer stalled: nothing more came within " + limit_text(limit)
          : "the control server sent no answer within " + limit_text(limit));
}

// Collects bytes in `head` until it parses, then feeds the rest to the body. `limit` must be the
// receive timeout already set on `fd`: here it only words the error. It bounds each silence, not
// the whole answer.
std::expected<HttpResponse, HttpIoError> read_response(int fd, std::chrono::nanoseconds limit) {
  std::string head;
  std::optional<ResponseHead> parsed;
  ChunkDecoder chunks;
  std::string body;
  char buffer[k_receive_buffer];

  // Needs `parsed` to be set, since the framing decides whether the bytes are decoded or taken as
  // they are.
  const auto append_body = [&](std::string_view bytes) -> std::expected<void, HttpIoError> {
    if (parsed->framing == BodyFraming::chunked) {
      body.append(chunks.decode(bytes));
    } else {
      body.append(bytes);
    }
    if (chunks.broken()) {
      return std::unexpected(fixed_error(HttpIoError::Kind::invalid_data,
                                         cannot_read(domain::servers::k_broken_chunks_text)));
    }
    // Checked after each piece, so a body without end is refused soon after it passes the limit. A
    // body of exactly k_body_limit bytes is still accepted.
    if (chunks.overflowed() || body.size() > k_body_limit) {
      return std::unexpected(fixed_error(HttpIoError::Kind::invalid_data,
                                         "the control server's answer passed the " +
                                             std::to_string(k_body_limit) +
                                             " bytes a reader will hold without ending"));
    }
    return {};
  };
  const auto complete = [&] {
    if (!parsed) {
      return false;
    }
    switch (parsed->framing) {
      case BodyFraming::chunked:
        return chunks.finished();
      case BodyFraming::content_length:
        // Bytes past the declared length are dropped: with 10 declared and 14 received, the body
        // is cut to 10. A declared length of 0 is complete as soon as the head is.
        if (body.size() >= parsed->content_length) {
          body.resize(static_cast<std::size_t>(parsed->content_length));
          return true;
        }
        return false;
      case BodyFraming::until_close:
        // This framing has no end mark of its own; the loop leaves through its break when the
        // server closes.
        return false;
    }
    return false;
  };

  // Asked before each receive, because the body may have come whole with the head. Another receive
  // would then wait out the limit on a server that keeps the connection open.
  while (!complete()) {
    auto got = receive(fd, buffer);
    // Tests the code, not the kind, so that ETIMEDOUT falls through to "cut short". `head` is kept
    // after parsing and so still shows, during the body, that an answer has begun.
    if (!got && got.error().os_code == EAGAIN) {
      return std::unexpected(silent_for(limit, !head.empty()));
    }
    if (!got) {
      HttpIoError error = std::move(got).error();
      error.message = "the control server's answer was cut short: " + error.message;
      return std::unexpected(std::move(error));
    }
    const std::string_view bytes(buffer, *got);
    if (*got == 0) {
      // A close is judged by how far the answer got: before a full head it is no HTTP response,
      // inside a body of declared extent it is a cut, and otherwise it is the regular end.
      if (!parsed) {
        return std::unexpected(
            fixed_error(HttpIoError::Kind::invalid_data,
                        "the control server answered something that is not an HTTP response"));
      }
      if (parsed->framing != BodyFraming::until_close) {
        return std::unexpected(fixed_error(HttpIoError::Kind::unexpected_eof,
                                           "the control server's answer was cut short: it closed "
                                           "before the body it declared had arrived"));
      }
      break;
    }
    if (parsed) {
      if (auto appended = append_body(bytes); !appended) {
        return std::unexpected(std::move(appended).error());
      }
      continue;
    }
    head.append(bytes);
    // The whole head is parsed again after every receive, so it may be split at any byte, even
    // inside a line end.
    auto result = domain::servers::parse_response_head(head);
    if (std::holds_alternative<HeadIncomplete>(result)) {
      continue;
    }
    if (const auto* error = std::get_if<ResponseHeadError>(&result)) {
      return std::unexpected(
          fixed_error(HttpIoError::Kind::invalid_data, cannot_read(error->text)));
    }
    parsed = std::get<ResponseHead>(result);
    // The receive that completed the head may carry body bytes too: with 200 bytes held and a head
    // of 120, the last 80 start the body.
    if (auto appended = append_body(std::string_view(head).substr(parsed->head_length));
        !appended) {
      return std::unexpected(std::move(appended).error());
    }
  }
  // `parsed` holds a head here: complete() is false without one, and the break is reached only
  // after that check.
  return HttpResponse{parsed->status, support::decode_lossy(body)};
}

}  // namespace

std::expected<support::Fd, HttpIoError> connect_control_server(const ControlAddress& address,
                                                               std::chrono::nanoseconds timeout) {
  const bool unix_socket = address.kind == ControlAddress::Kind::unix_socket;
  // SOCK_CLOEXEC keeps the descriptor out of programs this process starts, which would otherwise
  // hold the connection open after it is closed here.
  support::Fd fd(::socket(unix_socket ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    return std::unexpected(system_error(errno));
  }
  if (unix_socket) {
    sockaddr_un target{};
    target.sun_family = AF_UNIX;
    // Equal size is refused as well, leaving room for the terminating zero that the
    // zero-initialized struct supplies. On Linux sun_path has 108 bytes, so 107 is the longest
    // path accepted.
    if (address.path.size() >= sizeof target.sun_path) {
      return std::unexpected(fixed_error(HttpIoError::Kind::invalid_input,
                                         "the socket path is longer than the " +
                                             std::to_string(sizeof target.sun_path - 1) +
                                             " bytes a unix socket address holds"));
    }
    std::memcpy(target.sun_path, address.path.data(), address.path.size());
    if (auto connected =
            connect_socket(fd.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target);
        !connected) {
      return std::unexpected(std::move(connected).error());
    }
  } else {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(address.port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (auto connected =
            connect_socket(fd.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target);
        !connected) {
      return std::unexpected(std::move(connected).error());
    }
  }
  if (auto set = set_timeouts(fd.get(), timeout); !set) {
    return std::unexpected(std::move(set).error());
  }
  return fd;
}

std::expected<void, HttpIoError> write_http_request(int fd, const HttpRequestSpec& request,
                                                    const ControlAddress& address) {
  const std::string bytes = domain::servers::request_bytes(request, address);
  std::string_view rest = bytes;
  while (!rest.empty()) {
    // With MSG_NOSIGNAL a server that has closed the connection yields EPIPE as an error value;
    // without it, SIGPIPE would by default end the process.
    const ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent < 0) {
      return std::unexpected(system_error(errno));
    }
    if (sent == 0) {
      return std::unexpected(fixed_error(HttpIoError::Kind::other, "failed to write whole buffer"));
    }
    // send may take only part: of 900 bytes with 600 taken, the last 300 go out in the next round.
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

// The flag is set even with no connection attached, so a later attach fails. Holding the mutex
// through the shutdown keeps detach from completing in between, and the descriptor stays owned by
// the exchange, which closes it.
void ExchangeAbort::abort() {
  std::lock_guard lock(m_mutex);
  m_aborted = true;
  if (m_fd >= 0) {
    ::shutdown(m_fd, SHUT_RDWR);
  }
}

// Flag and descriptor change under one mutex, so an abort either comes first and makes this return
// false, or comes later and finds the descriptor to shut down.
bool ExchangeAbort::attach(int fd) {
  std::lock_guard lock(m_mutex);
  m_fd = fd;
  return !m_aborted;
}

// m_aborted stays as it is: once aborted, the object refuses every later exchange.
void ExchangeAbort::detach() {
  std::lock_guard lock(m_mutex);
  m_fd = -1;
}

std::expected<HttpResponse, HttpIoError> http_request(const ControlTarget& target,
                                                      const HttpRequestSpec& request,
                                                      ExchangeAbort* abort) {
  auto connection = connect_control_server(target.address, target.timeout);
  if (!connection) {
    return std::unexpected(std::move(connection).error());
  }
  // Declared after `connection` and therefore destroyed before it: the descriptor is unregistered
  // before it is closed. In the other order an abort could shut down an unrelated socket that had
  // been given the same number.
  struct Detach {
    ExchangeAbort* abort;
    ~Detach() {
      if (abort != nullptr) abort->detach();
    }
  } detach{abort};
  // An abort during the connect does not interrupt it; it takes effect here, before any byte of
  // the request is sent.
  if (abort != nullptr && !abort->attach(connection->get())) {
    return std::unexpected(fixed_error(HttpIoError::Kind::other, "the exchange was abandoned"));
  }
  if (auto written = write_http_request(connection->get(), request, target.address); !written) {
    return std::unexpected(std::move(written).error());
  }
  return read_response(connection->get(), target.timeout);
}

// Feeds received bytes, response head included, to the decoder until there is something to report.
EventRead EventStream::next() {
  using Decoder = domain::servers::EventStreamDecoder;
  char buffer[k_receive_buffer];
  for (;;) {
    // One receive can hold several events. They are handed out one per call before the socket is
    // read again; otherwise a finished event could wait for the server's next bytes.
    if (m_decoder.has_payload()) {
      return EventRead{EventRead::Kind::payload, m_decoder.take_payload(), 0, {}};
    }
    auto got = receive(m_connection.get(), buffer);
    if (!got) {
      // After timed_out the decoder keeps what it has of an unfinished event, so the caller can
      // call again and go on. Other receive errors are reported as closed, without their message.
      const bool timed_out = got.error().kind == HttpIoError::Kind::timed_out;
      return EventRead{timed_out ? EventRead::Kind::timed_out : EventRead::Kind::closed, {}, 0, {}};
    }
    if (*got == 0) {
      return EventRead{EventRead::Kind::closed, {}, 0, {}};
    }
    auto fed = m_decoder.feed(std::string_view(buffer, *got));
    if (const auto* refused = std::get_if<Decoder::Refused>(&fed)) {
      return EventRead{EventRead::Kind::refused, {}, refused->status, {}};
    }
    if (auto* failed = std::get_if<Decoder::Failed>(&fed)) {
      return EventRead{EventRead::Kind::failed, {}, 0, std::move(failed->error)};
    }
  }
}

}  // namespace tallyforge::io::servers
