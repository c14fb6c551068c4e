#include "core/io/history/history_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/io/history/store_access.hpp"

namespace tallyforge::io {

namespace {

using support::OsError;

std::expected<void, OsError> lock(int fd, int operation) {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return std::unexpected(OsError::from_errno("flock"));
  }
  return {};
}

// True when `fd` is still the file at `name` in `dir`: migration replaces a
// session file by renaming a rewritten copy over it, and a line appended to
// the old inode after that would be lost.
std::expected<bool, OsError> names_path(int fd, const PrivateDir& dir, const std::string& name) {
  struct stat open_file {};
  struct stat at_path {};
  if (::fstat(fd, &open_file) != 0) return std::unexpected(OsError::from_errno("fstat"));
  if (::fstatat(dir.fd(), name.c_str(), &at_path, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(OsError::from_errno("stat"));
  }
  return open_file.st_dev == at_path.st_dev && open_file.st_ino == at_path.st_ino;
}

// Whether the file ends in the middle of a line.
std::expected<bool, OsError> ends_torn(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(OsError::from_errno("fstat"));
  if (info.st_size == 0) return false;
  char last = '\n';
  ssize_t got;
  do {
    got = ::pread(fd, &last, 1, info.st_size - 1);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(OsError::from_errno("pread"));
  if (got == 0) return std::unexpected(OsError{0, "failed to fill whole buffer"});
  return last != '\n';
}

// Opens the file `name` and takes the shared lock on the file that is
// still there; nothing when it kept being replaced.
std::expected<support::Fd, OsError> open_locked(const PrivateDir& dir, const std::string& name) {
  // Migration renames at most once per file; a few rounds guard against a
  // rename landing between our open and our lock more than once.
  for (int round = 0; round < 8; ++round) {
    auto fd = open_store_append(dir, name);
    if (!fd) return std::unexpected(std::move(fd).error());
    if (auto locked = lock(fd->get(), LOCK_SH); !locked) return std::unexpected(locked.error());
    auto same = names_path(fd->get(), dir, name);
    if (!same) return std::unexpected(same.error());
    if (*same) return std::move(*fd);
  }
  return std::unexpected(OsError{0, "the session file kept being replaced"});
}

}  // namespace

std::expected<SessionFile, OsError> SessionFile::open(const PrivateDir& dir,
                                                      std::string_view name) {
  const std::string path(name);
  auto fd = open_locked(dir, path);
  if (!fd) return std::unexpected(fd.error());
  auto torn = ends_torn(fd->get());
  if (!torn) return std::unexpected(torn.error());
  if (!*torn) return SessionFile(std::move(*fd));

  // Under the shared lock another appender may be halfway through a line,
  // which looks torn too. Only the exclusive lock shows a truly torn line (a
  // killed writer's), so the repair happens under it. flock converts by
  // dropping and retaking, so the file is checked again after each step.
  for (int round = 0; round < 8; ++round) {
    if (auto locked = lock(fd->get(), LOCK_EX); !locked) return std::unexpected(locked.error());
    auto same = names_path(fd->get(), dir, path);
    if (!same) return std::unexpected(same.error());
    if (*same) {
      torn = ends_torn(fd->get());
      if (!torn) return std::unexpected(torn.error());
      if (*torn) {
        if (auto repaired = support::write_all(fd->get(), "\n"); !repaired) {
          return std::unexpected(repaired.error());
        }
      }
      if (auto locked = lock(fd->get(), LOCK_SH); !locked) return std::unexpected(locked.error());
      same = names_path(fd->get(), dir, path);
      if (!same) return std::unexpected(same.error());
      if (*same) return SessionFile(std::move(*fd));
    }
    fd = open_locked(dir, path);
    if (!fd) return std::unexpected(fd.error());
  }
  return std::unexpected(OsError{0, "the session file kept being replaced"});
}

std::expected<LineLocator, OsError> SessionFile::write_line(std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line).push_back('\n');
  if (auto written = support::write_all(m_fd.get(), buffer); !written) {
    return std::unexpected(written.error());
  }
  // With O_APPEND the descriptor's position is the end of this write, even
  // when another process appended meanwhile.
  const off_t end = ::lseek(m_fd.get(), 0, SEEK_CUR);
  if (end < 0) return std::unexpected(OsError::from_errno("lseek"));
  const auto length = static_cast<std::uint64_t>(buffer.size());
  const auto position = static_cast<std::uint64_t>(end);
  return LineLocator{position >= length ? position - length : 0, length};
}

std::expected<void, OsError> append_segment_line(const PrivateDir& index_dir, std::string_view name,
                                                 std::string_view line) {
  auto fd = open_store_append(index_dir, name);
  if (!fd) return std::unexpected(std::move(fd).error());
  if (auto appended = support::append_line_to(fd->get(), line); !appended) return appended;
  return fd->close();
}

std::expected<void, OsError> append_pointer_line(const std::filesystem::path& file,
                                                 std::string_view line) {
  if (file.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    if (error) return std::unexpected(OsError{error.value(), "mkdir"});
  }
  auto fd = support::open_file(file.string(), O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (!fd) return std::unexpected(std::move(fd).error());
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line).push_back('\n');
  if (auto written = support::write_once(fd->get(), buffer); !written) return written;
  return fd->close();
}

}  // namespace tallyforge::io
