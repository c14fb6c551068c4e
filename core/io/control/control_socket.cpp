// The control socket moves one request line and one response line per
// connection. The accept thread waits on the listening socket and the stop
// channel in one poll, so a connection is taken the moment it arrives and a
// stop the moment it is sent; there is no polling interval to pay on either.
// Connections are served one at a time: a delivery may wait for the shared
// app-server's answer, and serving a second interrupt of the same turn in
// parallel would only race the first.
//
// Who may talk to the run: the directory is private (0700) and the socket
// 0600, and on top of that every accepted connection's peer credentials are
// checked, so a connection from another user (say, through a directory made
// reachable by mistake) is closed before a byte of it is read.
//
// The listener removes only what is its own: a leftover socket nobody
// answers on is replaced, and so is a symbolic link (its name only; what it
// points at is never connected to or touched), but a regular file or a
// directory at the path is reported and left alone, and a parent directory
// of another user, or one others may write to, is refused before its mode
// is touched. At the end the
// run deletes the socket file only while it is the very file its bind made
// (same device and inode): after a hand removal another run may have bound
// the name anew.
//
// A request has one deadline, 10 s from its accept, however its bytes
// trickle in, and the run's stop ends the wait for it: a client cannot hold
// the accept thread, and with it the run's exit, for longer.
#include "core/io/control/control_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/io/state_dir.hpp"
#include "core/support/text/trim.hpp"
#include "core/support/text/utf8.hpp"

namespace tallyforge::io::control {
namespace {

namespace fs = std::filesystem;
using domain::ControlOutcome;
using domain::RefusalReason;
using domain::SystemError;

constexpr std::size_t k_read_buffer = 8192;
// One byte past the longest line, so a longer one is seen as such.
constexpr std::size_t k_line_read_max = k_control_line_max + 1;
constexpr std::string_view k_limit_tail =
    "-byte unix-socket address limit (`sun_path`, terminating NUL included)";

std::unexpected<SystemError> os_failure() {
  return std::unexpected(SystemError::from_errno(errno));
}
std::unexpected<SystemError> failure(std::string text) {
  return std::unexpected(SystemError::from_message(std::move(text)));
}

std::string limit_text() {
  return std::to_string(domain::k_unix_socket_path_limit).append(k_limit_tail);
}

// The socket address of `path`; false when it does not fit sun_path.
bool make_address(const fs::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

std::expected<support::Fd, SystemError> unix_socket() {
  support::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return os_failure();
  return fd;
}

// Connects, retrying when a signal interrupts.
std::expected<support::Fd, SystemError> connect_unix(const fs::path& path) {
  sockaddr_un address{};
  if (!make_address(path, address)) return std::unexpected(SystemError::from_errno(ENAMETOOLONG));
  auto fd = unix_socket();
  if (!fd) return fd;
  while (::connect(fd->get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    if (errno != EINTR) return os_failure();
  }
  return fd;
}

void set_timeouts(int fd) {
  timeval tv{};
  tv.tv_sec = k_control_io_timeout.count();
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

std::expected<void, SystemError> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure();
    }
    if (n == 0) return failure("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// What bounds the server's reading of one request as a whole: a client
// that sends a byte now and then must not hold the accept thread (and so
// the run's exit) past one deadline, and the run's stop cuts short a
// request still arriving.
struct RequestWatch {
  int stop_fd;
  std::chrono::steady_clock::time_point deadline;
  bool stopped = false;  // set when the stop came first
};

// Waits until `fd` has something to read. False, with errno set or
// `watch.stopped`, when the deadline passed or the stop came first.
bool await_readable(int fd, RequestWatch& watch) {
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        watch.deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      errno = EAGAIN;  // what an expired receive timeout reports
      return false;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {watch.stop_fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Bytes already there are read even after the stop: a request that
    // arrived whole before it is still answered.
    if (fds[0].revents != 0) return true;
    if (fds[1].revents != 0) {
      watch.stopped = true;
      return false;
    }
  }
}

// Reads up to and including the first line feed, or to the end of the
// stream, but never more than one byte past the longest line. With a
// watch, every read waits within its deadline and stop.
std::expected<std::string, SystemError> read_line(int fd, RequestWatch* watch = nullptr) {
  std::string line;
  char buffer[k_read_buffer];
  while (line.size() < k_line_read_max) {
    if (watch != nullptr && !await_readable(fd, *watch)) return os_failure();
    const std::size_t want = std::min(sizeof(buffer), k_line_read_max - line.size());
    const ssize_t n = ::recv(fd, buffer, want, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure();
    }
    if (n == 0) break;
    const std::string_view got(buffer, static_cast<std::size_t>(n));
    const std::size_t feed = got.find('\n');
    if (feed != std::string_view::npos) {
      line.append(got.substr(0, feed + 1));
      break;
    }
    line.append(got);
  }
  if (!support::is_valid_utf8(line)) return failure("stream did not contain valid UTF-8");
  return line;
}

bool same_user_peer(int fd) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  return credentials.uid == ::geteuid();
}

// The outcome of one request; none when the run's stop came while the
// request was still arriving (the connection is then closed unanswered).
std::optional<ControlOutcome> decide(int fd, int stop_fd, LiveTurn& live,
                                     const DeliveryOptions& options) {
  RequestWatch watch{stop_fd, std::chrono::steady_clock::now() + k_control_io_timeout};
  auto line = read_line(fd, &watch);
  if (watch.stopped) return std::nullopt;
  if (!line) {
    return ControlOutcome::refuse("could not read the control request: " + line.error().text(),
                                  RefusalReason::not_running);
  }
  if (line->size() > k_control_line_max) {
    return ControlOutcome::refuse(
        "the control request is longer than " + std::to_string(k_control_line_max) + " bytes",
        RefusalReason::unsupported);
  }
  auto request = domain::handle_control_request(*line);
  if (!request) return ControlOutcome::refuse(request.error(), RefusalReason::unsupported);
  return deliver_interrupt(live, *request, options);
}

void serve_control_connection(support::Fd connection, int stop_fd, LiveTurn& live,
                              const DeliveryOptions& options) {
  if (!same_user_peer(connection.get())) return;
  const int flags = ::fcntl(connection.get(), F_GETFL);
  if (flags >= 0) ::fcntl(connection.get(), F_SETFL, flags & ~O_NONBLOCK);
  set_timeouts(connection.get());
  const std::optional<ControlOutcome> outcome = decide(connection.get(), stop_fd, live, options);
  if (outcome) (void)send_all(connection.get(), domain::encode_response_wire(*outcome));
}

enum class AcceptResult : std::uint8_t { connection, none_pending, failed };

AcceptResult accept_one(int listener, support::Fd& connection) {
  while (true) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      connection = support::Fd(fd);
      return AcceptResult::connection;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return AcceptResult::none_pending;
    // A peer that gave up while waiting is no reason to stop listening.
    if (errno == ECONNABORTED) continue;
    return AcceptResult::failed;
  }
}

void serve_control_connections(support::Fd listener, std::shared_ptr<LiveTurn> live,
                               support::Fd stop, DeliveryOptions options) {
  while (true) {
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) {
      // Stop (or the sender is gone): answer whoever is already waiting.
      support::Fd connection;
      while (accept_one(listener.get(), connection) == AcceptResult::connection) {
        serve_control_connection(std::move(connection), stop.get(), *live, options);
      }
      break;
    }
    if (fds[0].revents & (POLLERR | POLLNVAL)) break;
    support::Fd connection;
    const AcceptResult accepted = accept_one(listener.get(), connection);
    if (accepted == AcceptResult::failed) break;
    if (accepted == AcceptResult::connection) {
      serve_control_connection(std::move(connection), stop.get(), *live, options);
    }
  }
}

// Deletes the socket file at `path` only while it is the one `file` names:
// when the run's socket was removed by hand and another run bound a new
// one there, that one is the other run's.
void remove_socket_file(const fs::path& path, const SocketFileId& file) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return;
  if (!S_ISSOCK(info.st_mode) || info.st_dev != file.device || info.st_ino != file.inode) return;
  ::unlink(path.c_str());
}

// The resolved parent joined with the file name. The parent is a state
// directory like the session store it lies in: made private when missing,
// refused when another user owns it or others may write to it (a socket
// there could be anybody's), a link below the state root never followed.
std::expected<fs::path, SystemError> prepare_parent(const fs::path& path) {
  if (!path.has_filename()) return failure("the control socket path names no file");
  fs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  const auto dir = open_state_directory(parent);
  if (!dir) return std::unexpected(SystemError::from_os_error(dir.error()));
  std::error_code error;
  const fs::path resolved = fs::canonical(parent, error);
  if (error) return std::unexpected(SystemError::from_errno(error.value()));
  // The bind goes by path: it must reach the directory just checked.
  struct stat checked {};
  struct stat found {};
  if (::fstat(dir->fd(), &checked) != 0 || ::stat(resolved.c_str(), &found) != 0) {
    return os_failure();
  }
  if (checked.st_dev != found.st_dev || checked.st_ino != found.st_ino) {
    return failure("the control socket directory was replaced as it was checked");
  }
  const fs::path bound = resolved / path.filename();
  if (bound.native().size() >= domain::k_unix_socket_path_limit) {
    return failure("resolving it produced an address of " +
                   std::to_string(bound.native().size() + 1) + " bytes, past this platform's " +
                   limit_text());
  }
  return bound;
}

// Clears a leftover socket at the path; refuses a live one and anything
// else that is not a socket. A symbolic link is never followed: no run
// makes one, so it is a leftover whatever it points at, and only the
// link's own name goes.
std::expected<void, SystemError> clear_stale_entry(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return {};
  if (S_ISLNK(info.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_failure();
    return {};
  }
  if (connect_unix(path)) {
    return failure("another run is already listening on this session's control socket");
  }
  if (!S_ISSOCK(info.st_mode)) {
    return failure("something other than a socket is in the way at the control socket path");
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_failure();
  return {};
}

// The listening socket and the identity of the file its bind made.
struct BoundSocket {
  support::Fd fd;
  SocketFileId file;
};

std::expected<BoundSocket, SystemError> bind_listener(const fs::path& path) {
  sockaddr_un address{};
  if (!make_address(path, address)) return std::unexpected(SystemError::from_errno(ENAMETOOLONG));
  auto fd = unix_socket();
  if (!fd) return std::unexpected(fd.error());
  if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return os_failure();
  }
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) {
    // Someone replaced the name the moment it was bound: it is not ours to
    // change or remove.
    return std::unexpected(SystemError::from_message(
        "the control socket was replaced by something else as it was bound"));
  }
  const SocketFileId file{info.st_dev, info.st_ino};
  while (::chmod(path.c_str(), 0600) != 0) {
    if (errno != EINTR) {
      const SystemError error = SystemError::from_errno(errno);
      remove_socket_file(path, file);
      return std::unexpected(error);
    }
  }
  const int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags | O_NONBLOCK) != 0 ||
      ::listen(fd->get(), 64) != 0) {
    const SystemError error = SystemError::from_errno(errno);
    remove_socket_file(path, file);
    return std::unexpected(error);
  }
  return BoundSocket{std::move(*fd), file};
}

}  // namespace

ControlServer::ControlServer(fs::path path, SocketFileId file, std::shared_ptr<LiveTurn> live,
                             support::Fd stop, std::thread accept_thread)
    : m_path(std::move(path)),
      m_file(file),
      m_live(std::move(live)),
      m_stop(std::move(stop)),
      m_accept_thread(std::move(accept_thread)) {}

ControlServer::~ControlServer() { remove(); }

void ControlServer::stop() {
  if (m_stop.valid()) {
    const char byte = 's';
    while (::write(m_stop.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    m_stop = support::Fd();
  }
  if (m_accept_thread.joinable()) m_accept_thread.join();
}

void ControlServer::remove() {
  stop();
  if (m_removed) return;
  m_removed = true;
  remove_socket_file(m_path, m_file);
}

std::expected<std::unique_ptr<ControlServer>, SystemError> listen_control_socket(
    const fs::path& path, domain::ControlMechanism mechanism, ListenOptions options) {
  auto bound = prepare_parent(path);
  if (!bound) return std::unexpected(bound.error());
  if (auto cleared = clear_stale_entry(*bound); !cleared) return std::unexpected(cleared.error());
  auto listener = bind_listener(*bound);
  if (!listener) return std::unexpected(listener.error());

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    const SystemError error = SystemError::from_errno(errno);
    remove_socket_file(*bound, listener->file);
    return std::unexpected(error);
  }
  support::Fd stop_read(pipe_fds[0]);
  support::Fd stop_write(pipe_fds[1]);
  std::shared_ptr<LiveTurn> live = new_live_turn(mechanism, std::move(options.warn));
  std::thread accept_thread;
  try {
    accept_thread = std::thread(serve_control_connections, std::move(listener->fd), live,
                                std::move(stop_read), options.delivery);
  } catch (const std::system_error& error) {
    remove_socket_file(*bound, listener->file);
    return std::unexpected(SystemError::from_errno(error.code().value()));
  }
  return std::make_unique<ControlServer>(std::move(*bound), listener->file, std::move(live),
                                         std::move(stop_write), std::move(accept_thread));
}

ControlOutcome send_control_request(const fs::path& path, const domain::RequestWire& request) {
  const auto refuse = [](std::string text) {
    return ControlOutcome::refuse(std::move(text), RefusalReason::not_running);
  };
  const auto not_listening = [&](std::string_view why) {
    return refuse("no run is listening on `" + path.string() + "` (" + std::string(why) +
                  "). Suggestion: start the run with `--control --session <NAME>`");
  };
  // A run binds a socket, never a link: a link at the path would lead the
  // request to whatever socket it names, another session's run included.
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    return not_listening("a symbolic link is at the socket path, and it was not followed");
  }
  auto connection = connect_unix(path);
  if (!connection) return not_listening(connection.error().text());
  set_timeouts(connection->get());
  std::string line = domain::encode_request_wire(request);
  line += '\n';
  if (auto sent = send_all(connection->get(), line); !sent) {
    return refuse("could not send the control request: " + sent.error().text());
  }
  auto answer = read_line(connection->get());
  if (!answer) return refuse("could not read the control response: " + answer.error().text());
  if (answer->empty()) return refuse("the run closed the control connection without answering");
  if (answer->size() > k_control_line_max) {
    return refuse("the control answer is longer than " + std::to_string(k_control_line_max) +
                  " bytes");
  }
  auto outcome = domain::parse_response_wire(support::trim_white_space(*answer));
  if (!outcome) return refuse("the run sent an unreadable control response: " + outcome.error());
  return std::move(*outcome);
}

}  // namespace tallyforge::io::control
