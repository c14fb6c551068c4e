// Atomic replacement and line appends.
//
// replace_file follows the usual temp-and-rename recipe with two details
// that matter. The temporary file is a sibling of the target (same
// directory, so the same file system, so rename(2) is atomic) made by
// mkostemp with O_CLOEXEC; mkostemp creates it 0600, so the requested mode
// is applied with fchmod after masking it with the process umask, which
// makes the result look exactly like a file open(2) would have created. The
// target is never unlinked first: between the steps there is always either
// the old file or the new one. Any failure removes the temporary file; the
// first error is the one reported.
//
// append_line relies on O_APPEND: each write(2) lands at the end of the file
// as a whole, so building the full line (with the repairing newline, when the
// file's last line was cut short) in memory and writing it once keeps
// concurrent writers' lines apart. The newline check is the one racy part:
// while another writer's large write is under way, the file's size can
// already show part of it, so its last byte reads as a torn line and a
// spurious blank line would follow. An exclusive flock(2) held from the
// check to the write closes that window between every appender that goes
// through here (threads and processes alike); the lock is advisory and only
// ever held for those two system calls.
#include "core/support/fs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace tallyforge::support {

namespace {

OsError not_regular(mode_t mode) {
  return OsError{0, "not a regular file (" + std::string(file_kind(mode)) + ")"};
}

// "larger than 64 MiB": whole mebibytes so named, other limits in bytes.
OsError larger_than(std::size_t limit) {
  constexpr std::size_t k_mebibyte = std::size_t{1} << 20;
  const std::string size = limit % k_mebibyte == 0 && limit != 0
                               ? std::to_string(limit / k_mebibyte) + " MiB"
                               : std::to_string(limit) + " bytes";
  return OsError{0, "larger than " + size};
}

// `fd` when it is a regular file, made blocking again (it was opened with
// O_NONBLOCK so that a FIFO could not hold the open up).
std::expected<Fd, OsError> checked_regular(Fd fd) {
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(OsError::from_errno("fstat"));
  if (!S_ISREG(info.st_mode)) return std::unexpected(not_regular(info.st_mode));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(OsError::from_errno("fcntl"));
  }
  return fd;
}

// The umask without changing it: umask(2) can only be read by setting it,
// which would race with other threads creating files, so prefer the kernel's
// report in /proc (Linux 4.7+) and fall back to set-and-restore once.
mode_t process_umask() {
  static const mode_t mask = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Umask:", 0) == 0) {
        return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
      }
    }
    const mode_t old = ::umask(022);
    ::umask(old);
    return old;
  }();
  return mask;
}

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::expected<void, OsError> fsync_fd(int fd, std::string_view what) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(OsError::from_errno(std::string(what)));
  }
  return {};
}

std::expected<void, OsError> write_temp_file(const Fd& fd, std::string_view contents,
                                             const ReplaceOptions& options) {
  const mode_t mode = options.exact_mode ? options.mode : options.mode & ~process_umask();
  if (::fchmod(fd.get(), mode) != 0) {
    return std::unexpected(OsError::from_errno("fchmod"));
  }
  if (auto written = write_all(fd.get(), contents); !written) return written;
  if (options.durable) return fsync_fd(fd.get(), "fsync");
  return {};
}

}  // namespace

std::string_view file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "an unknown kind of file";
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (m_fd >= 0) ::close(m_fd);
}

int Fd::release() noexcept {
  const int fd = m_fd;
  m_fd = -1;
  return fd;
}

// close(2) is not retried on EINTR: on Linux the descriptor is gone either
// way, and a retry could close a descriptor another thread just opened.
std::expected<void, OsError> Fd::close() {
  const int fd = release();
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
    return std::unexpected(OsError::from_errno("close"));
  }
  return {};
}

std::expected<Fd, OsError> open_file(const std::string& path, int flags, mode_t mode) {
  while (true) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return std::unexpected(OsError::from_errno("open"));
  }
}

std::expected<void, OsError> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError::from_errno("write"));
    }
    if (written == 0) return std::unexpected(OsError{0, "failed to write whole buffer"});
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<std::string, OsError> read_all(int fd) {
  std::string out;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError::from_errno("read"));
    }
    if (got == 0) return out;
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

std::expected<std::string, OsError> read_file(const std::string& path) {
  auto fd = open_file(path, O_RDONLY);
  if (!fd) return std::unexpected(std::move(fd).error());
  return read_all(fd->get());
}

std::expected<std::string, OsError> read_input(int fd, std::size_t limit) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(OsError::from_errno("fstat"));
  const bool regular = S_ISREG(info.st_mode);
  if (regular && static_cast<std::uintmax_t>(info.st_size) > limit) {
    return std::unexpected(larger_than(limit));
  }
  std::string out;
  if (regular) out.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  while (true) {
    // One byte past the limit is enough to know it is passed.
    const std::size_t room = std::min(sizeof buffer, limit + 1 - out.size());
    const ssize_t got = ::read(fd, buffer, room);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError::from_errno("read"));
    }
    if (got == 0) return out;
    out.append(buffer, static_cast<std::size_t>(got));
    // A regular file may grow while it is read.
    if (out.size() > limit) return std::unexpected(larger_than(limit));
  }
}

std::expected<std::string, OsError> read_input_file(const std::string& path, InputKind kind) {
  auto fd = kind == InputKind::regular_file ? open_regular_file(path) : open_file(path, O_RDONLY);
  if (!fd) return std::unexpected(std::move(fd).error());
  return read_input(fd->get());
}

std::expected<Fd, OsError> open_regular_file(const std::string& path) {
  // O_NONBLOCK keeps open(2) from waiting for a FIFO's writer; a regular
  // file ignores it, and it is cleared again before the caller reads.
  auto fd = open_file(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return fd;
  return checked_regular(std::move(*fd));
}

std::expected<Fd, OsError> open_regular_file_for_writing(const std::string& path, mode_t mode) {
  // Opening a device can act on it (a tape rewinds, a terminal is taken),
  // so what is not a regular file is refused before the open, not after. A
  // directory is left to open(2), which refuses it with EISDIR untouched.
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
    return std::unexpected(not_regular(info.st_mode));
  }
  auto fd = open_file(path, O_WRONLY | O_CREAT | O_NONBLOCK, mode);
  if (!fd) return fd;
  return checked_regular(std::move(*fd));
}

std::expected<std::string, OsError> read_regular_file(const std::string& path) {
  auto fd = open_regular_file(path);
  if (!fd) return std::unexpected(std::move(fd).error());
  return read_all(fd->get());
}

std::expected<void, OsError> replace_file(const std::string& path, std::string_view contents,
                                          const ReplaceOptions& options) {
  const std::string directory = directory_of(path);
  const std::size_t slash = path.rfind('/');
  std::string temp_path = directory + "/." +
                          (slash == std::string::npos ? path : path.substr(slash + 1)) +
                          ".tmp.XXXXXX";
  const int raw_fd = ::mkostemp(temp_path.data(), O_CLOEXEC);
  if (raw_fd < 0) return std::unexpected(OsError::from_errno("mkostemp"));
  Fd fd(raw_fd);

  auto result = write_temp_file(fd, contents, options);
  if (result) result = fd.close();
  if (result && ::rename(temp_path.c_str(), path.c_str()) != 0) {
    result = std::unexpected(OsError::from_errno("rename"));
  }
  if (!result) {
    ::unlink(temp_path.c_str());
    return result;
  }
  if (options.durable) {
    auto dir = open_file(directory, O_RDONLY | O_DIRECTORY);
    if (!dir) return std::unexpected(std::move(dir).error());
    return fsync_fd(dir->get(), "fsync directory");
  }
  return {};
}

std::expected<std::string, OsError> link_destination(const std::string& path) {
  // The kernel's own limit on links followed in one lookup.
  constexpr int k_max_links = 40;
  std::string current = path;
  for (int followed = 0; followed <= k_max_links; ++followed) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0) {
      if (errno == ENOENT) return current;
      return std::unexpected(OsError::from_errno("lstat"));
    }
    if (!S_ISLNK(info.st_mode)) return current;
    std::string target(static_cast<std::size_t>(info.st_size) + 1, '\0');
    ssize_t size = 0;
    // A link rewritten between the lstat and the readlink can be longer
    // than its size said: grow until the whole target fits.
    while ((size = ::readlink(current.c_str(), target.data(), target.size())) >= 0 &&
           static_cast<std::size_t>(size) == target.size()) {
      target.resize(target.size() * 2);
    }
    if (size < 0) return std::unexpected(OsError::from_errno("readlink"));
    target.resize(static_cast<std::size_t>(size));
    if (!target.starts_with('/')) {
      const std::size_t slash = current.rfind('/');
      if (slash != std::string::npos) target = current.substr(0, slash + 1) + target;
    }
    current = std::move(target);
  }
  errno = ELOOP;
  return std::unexpected(OsError::from_errno("readlink"));
}

std::expected<void, OsError> write_once(int fd, std::string_view bytes) {
  ssize_t written;
  do {
    written = ::write(fd, bytes.data(), bytes.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0) return std::unexpected(OsError::from_errno("write"));
  if (static_cast<std::size_t>(written) != bytes.size()) {
    return std::unexpected(OsError{0, "short write: " + std::to_string(written) + " of " +
                                          std::to_string(bytes.size()) + " bytes"});
  }
  return {};
}

std::expected<void, OsError> append_line(const std::string& path, std::string_view line,
                                         mode_t mode) {
  auto fd = open_file(path, O_RDWR | O_APPEND | O_CREAT, mode);
  if (!fd) return std::unexpected(std::move(fd).error());
  if (auto appended = append_line_to(fd->get(), line); !appended) return appended;
  return fd->close();
}

std::expected<void, OsError> append_line_to(int fd, std::string_view line) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(OsError::from_errno("flock"));
  }
  struct stat info {};
  std::expected<void, OsError> result;
  if (::fstat(fd, &info) != 0) {
    result = std::unexpected(OsError::from_errno("fstat"));
  } else {
    std::string buffer;
    buffer.reserve(line.size() + 2);
    if (info.st_size > 0) {
      char last = '\n';
      ssize_t got;
      do {
        got = ::pread(fd, &last, 1, info.st_size - 1);
      } while (got < 0 && errno == EINTR);
      if (got < 0) result = std::unexpected(OsError::from_errno("pread"));
      if (got == 1 && last != '\n') buffer += '\n';
    }
    buffer.append(line).append("\n");
    if (result) result = write_once(fd, buffer);
  }
  // The lock goes with the descriptor's close too; a caller that keeps the
  // descriptor must not hold other appenders up.
  ::flock(fd, LOCK_UN);
  return result;
}

}  // namespace tallyforge::support
