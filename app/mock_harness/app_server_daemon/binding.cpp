/*
 * Opens the daemon's listening unix socket and makes the optional start-up fetch.
 * bind_daemon_socket first tries to connect, to learn whether another daemon answers, then picks
 * the real socket path, clears old entries, binds, listens and last of all links the requested
 * path to a long path's socket. The helpers share one way to fail: cannot_bind reports the socket
 * path with a reason and does not return, so code after a check may rely on it. startup_fetch uses
 * none of this and ends the process only on an unusable value or a failed connection.
 */
#include "app/mock_harness/app_server_daemon/binding.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "app/mock_harness/mock_common.hpp"
#include "app/mock_harness/mock_io.hpp"

namespace tallyforge::app::mock_harness::daemon {

namespace {

using support::Fd;

constexpr std::size_t k_long_path = 100;
constexpr int k_backlog = 128;
constexpr std::string_view k_in_use = "app-server control socket is already in use\n";
constexpr std::string_view k_fetch_host = "127.0.0.1";

[[noreturn]] void cannot_bind(const std::string& socket_path, std::string_view error) {
  mock_fatal("cannot bind " + socket_path + ": " + std::string(error));
}

// A unix address for `path`, or the error number when it cannot hold it.
std::optional<sockaddr_un> unix_address(const std::string& path, int& error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty()) {
    error = ENOENT;
    return std::nullopt;
  }
  // The address starts zeroed, so leaving one byte free ends the path with a NUL: in 108 bytes,
  // 107 fit and 108 are refused.
  if (path.size() >= sizeof address.sun_path) {
    error = ENAMETOOLONG;
    return std::nullopt;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

Fd unix_socket() { return Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

bool connects(const std::string& path) {
  int error = 0;
  const auto address = unix_address(path, error);
  const Fd fd = unix_socket();
  // A path that fits no address counts as unanswered, like a missing or stale socket.
  if (!address || !fd.valid()) {
    return false;
  }
  int rc = -1;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// `path`, or the target of the link at `path` (one level).
std::string resolve_once(const std::string& path) {
  std::vector<char> target(4096);
  const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  // A target that fills the buffer may be cut short, so the path itself is used instead.
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) {
    return path;
  }
  std::string resolved(target.data(), static_cast<std::size_t>(n));
  if (!resolved.starts_with('/')) {
    // A relative target counts from the link's own directory: /run/a/s pointing to t gives
    // /run/a/t.
    resolved = (std::filesystem::path(path).parent_path() / resolved).string();
  }
  return resolved;
}

// Clears the way at `path`: a socket or a symbolic link goes, nothing there
// is fine, anything else is left in place and ends the daemon.
void remove_socket_or_link(const std::string& path, const std::string& socket_path) {
  struct stat info {};
  // lstat judges the link itself; stat would follow it and could report a missing target as a free
  // path.
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno != ENOENT) {
      cannot_bind(socket_path, error_text(errno));
    }
    return;
  }
  if (!S_ISSOCK(info.st_mode) && !S_ISLNK(info.st_mode)) {
    cannot_bind(socket_path, path + " is in the way and is not a socket or a symbolic link");
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    cannot_bind(socket_path, error_text(errno));
  }
}

// The private directory of long socket paths: made 0700 and checked, so no
// other local user can own the place the link points into.
void check_long_path_directory(const std::string& dir, const std::string& socket_path) {
  (void)::mkdir(dir.c_str(), 0700);
  struct stat info {};
  // An existing directory is normal, so mkdir's result is dropped and these checks decide. lstat
  // makes a symbolic link at this name fail the directory test.
  if (::lstat(dir.c_str(), &info) != 0) {
    cannot_bind(socket_path, dir + ": " + error_text(errno));
  }
  if (!S_ISDIR(info.st_mode)) {
    cannot_bind(socket_path, dir + " is not a directory");
  }
  if (info.st_uid != ::geteuid()) {
    cannot_bind(socket_path, dir + " is owned by uid " + std::to_string(info.st_uid) + ", not " +
                                 std::to_string(::geteuid()));
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    cannot_bind(socket_path, dir + " is writable by group or others");
  }
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> found;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    std::size_t end = at;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    if (end > at) found.emplace_back(text.substr(at, end - at));
    at = end;
  }
  return found;
}

}  // namespace

std::string fnv1a_hex(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    // Through uint8_t, because a negative char would otherwise spread its sign into the upper bits
    // of the hash.
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 0x100000001b3ULL;
  }
  static constexpr char k_digits[] = "0123456789abcdef";
  std::string hex(16, '0');
  // Filled from the right, lowest four bits first, so leading zeros stay and the name is always 16
  // digits.
  for (int i = 15; i >= 0; --i) {
    hex[static_cast<std::size_t>(i)] = k_digits[hash & 0xF];
    hash >>= 4;
  }
  return hex;
}

Fd bind_daemon_socket(const std::string& path) {
  // A long path is a link once a daemon has bound it, and only its short target fits an address,
  // so the probe goes to the target.
  if (connects(resolve_once(path))) {
    write_stderr(k_in_use);
    end_process(1);
  }
  std::string socket_path = path;
  const bool long_path = path.size() >= k_long_path;
  if (long_path) {
    std::string parent = std::filesystem::path(path).parent_path().string();
    if (parent.empty()) parent = "/";
    struct stat info {};
    const unsigned owner = ::stat(parent.c_str(), &info) == 0 ? info.st_uid : 0;
    const std::string dir = "/tmp/codex-daemon-" + std::to_string(owner);
    // With a parent directory owned by uid 1000 this gives /tmp/codex-daemon-1000/ and 16 digits,
    // 39 bytes in all, however long path is.
    socket_path = dir + "/" + fnv1a_hex(path);
    check_long_path_directory(dir, socket_path);
    remove_socket_or_link(socket_path, socket_path);
  }
  // An old entry at path would make the bind fail, or for a long path the symlink call.
  remove_socket_or_link(path, socket_path);

  int error = 0;
  const auto address = unix_address(socket_path, error);
  if (!address) {
    cannot_bind(socket_path, error_text(error));
  }
  Fd listener = unix_socket();
  if (!listener.valid() ||
      ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::listen(listener.get(), k_backlog) != 0) {
    cannot_bind(socket_path, error_text(errno));
  }
  // Linking after listen means that a client following the new link finds a socket that already
  // accepts connections.
  if (long_path && ::symlink(socket_path.c_str(), path.c_str()) != 0) {
    mock_fatal("cannot link " + path + ": " + error_text(errno));
  }
  return listener;
}

void startup_fetch(const std::string& value) {
  const std::vector<std::string> parts = words(value);
  if (parts.size() < 2) {
    mock_fatal("CODEX_MOCK_STARTUP_FETCH must be `PORT BYTES`");
  }
  const std::string& port_text = parts[0];
  const std::string unreachable =
      "CODEX_MOCK_STARTUP_FETCH could not reach " + std::string(k_fetch_host) + ":" + port_text;
  const auto port = parse_u64(port_text);
  // Without this bound the cast below would wrap: 65536 would become port 0.
  if (!port || *port > 65535) {
    mock_fatal(unreachable);
  }
  // Loopback only: the fetch stands in for traffic at start-up, and nothing
  // the mock does may leave the machine.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(*port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int rc = -1;
  if (fd.valid()) {
    do {
      rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
  }
  if (rc != 0) {
    mock_fatal(unreachable);
  }
  (void)write_all(fd.get(), "GET " + parts[1] + "\n");
  (void)read_to_end(fd.get());
}

}  // namespace tallyforge::app::mock_harness::daemon
