// Why descriptors: the names in the state directory are predictable (an
// OpenCode pool entry's key depends on the harness alone, a session file's
// on the project and the session name), so a path walked afresh for every
// step would follow whatever another local user or a careless process put
// in its way. Each directory is opened once with O_NOFOLLOW|O_DIRECTORY and
// checked on that descriptor, so the check and every later use concern the
// same directory; the names inside are then reached with openat, fstatat,
// unlinkat and renameat, none of which follows a final link.
//
// A record is looked at with fstatat before it is opened, so a FIFO or a
// device is never opened at all, and opened O_NONBLOCK|O_NOFOLLOW with the
// kind checked again on the descriptor, so a swap between the two cannot
// make us block or follow. A record must also be the user's own with a
// single link: a file another user made, or a hard link to a file
// elsewhere, is damaged, so the pool never writes through it and nothing
// reads what someone else put there. Temporaries are created O_EXCL: a name left
// there (a crash, or a plant) is removed and the create tried again.
#include "core/io/private_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/support/try.hpp"

namespace tallyforge::io {

using support::Fd;
using support::OsError;
namespace fs = std::filesystem;

namespace {

constexpr mode_t k_private_dir_mode = 0700;
constexpr mode_t k_private_file_mode = 0600;
constexpr int k_dir_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// A name that keeps changing kind under us is given up on after this many
// removals.
constexpr int k_name_attempts = 4;

std::string octal_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

OsError refusal(std::string_view role, const fs::path& path, const std::string& reason) {
  return OsError{
      0, "refusing the " + std::string(role) + " directory " + path.string() + ": " + reason};
}

std::string foreign_owner(uid_t owner) {
  return "it belongs to uid " + std::to_string(owner) + ", not to this user (uid " +
         std::to_string(::geteuid()) + ")";
}

std::string open_to_writes(mode_t mode) {
  return "group or others may write to it (mode " + octal_mode(mode) + ")";
}

// The directory behind `fd` is ours and closed to others' writes; read or
// search access of others is taken away.
std::expected<void, OsError> check_private_dir(int fd, const fs::path& path,
                                               std::string_view role) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(OsError::from_errno("fstat"));
  if (info.st_uid != ::geteuid()) {
    return std::unexpected(refusal(role, path, foreign_owner(info.st_uid)));
  }
  if ((info.st_mode & 022) != 0) {
    return std::unexpected(refusal(role, path, open_to_writes(info.st_mode)));
  }
  if ((info.st_mode & 077) != 0 && ::fchmod(fd, k_private_dir_mode) != 0) {
    return std::unexpected(OsError::from_errno("fchmod"));
  }
  return {};
}

// Every missing directory on the way to `dir` is created private.
std::expected<void, OsError> make_private_dirs(const fs::path& dir) {
  fs::path walked;
  for (const auto& part : dir) {
    walked /= part;
    if (walked == walked.root_path()) continue;
    if (::mkdir(walked.c_str(), k_private_dir_mode) != 0 && errno != EEXIST) {
      return std::unexpected(OsError::from_errno("mkdir"));
    }
  }
  return {};
}

std::expected<Fd, OsError> open_dir_at(int parent, const std::string& name, int extra) {
  const int fd = ::openat(parent, name.c_str(), k_dir_flags | extra);
  if (fd < 0) return std::unexpected(OsError::from_errno("open"));
  return Fd(fd);
}

// Removes whatever is at `name` without following it; an empty directory
// goes too. ENOENT counts as done.
bool remove_name(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return true;
  if (errno == EISDIR || errno == EPERM) {
    return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
  }
  return false;
}

// A file we may use as a record: regular, ours, and reachable by this one
// name only.
bool usable_record(const struct stat& info) {
  return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && info.st_nlink == 1;
}

bool usable_or_absent(int dir, const std::string& name) {
  struct stat info {};
  if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  return usable_record(info);
}

}  // namespace

std::expected<PrivateDir, OsError> PrivateDir::make_root(const fs::path& path,
                                                         std::string_view role) {
  TRY(make_private_dirs(path));
  auto fd = open_dir_at(AT_FDCWD, path.string(), 0);
  // The name was there already, as something else than a directory.
  if (!fd && fd.error().code == ENOTDIR) return std::unexpected(OsError{ENOTDIR, "mkdir"});
  if (!fd) return std::unexpected(std::move(fd.error()));
  TRY(check_private_dir(fd->get(), path, role));
  return PrivateDir(std::move(*fd), path, std::string(role));
}

std::expected<PrivateDir, OsError> PrivateDir::open_user_root(const fs::path& path,
                                                              std::string_view role, bool create) {
  if (create) TRY(make_private_dirs(path));
  TRY_ASSIGN(Fd fd, open_dir_at(AT_FDCWD, path.string(), 0));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(OsError::from_errno("fstat"));
  if ((info.st_mode & S_ISVTX) == 0) {
    if (info.st_uid != ::geteuid()) {
      return std::unexpected(refusal(role, path, foreign_owner(info.st_uid)));
    }
    if ((info.st_mode & 022) != 0) {
      return std::unexpected(refusal(role, path, open_to_writes(info.st_mode)));
    }
  }
  return PrivateDir(std::move(fd), path, std::string(role));
}

std::expected<PrivateDir, OsError> PrivateDir::open(const fs::path& path, std::string_view role) {
  TRY_ASSIGN(Fd fd, open_dir_at(AT_FDCWD, path.string(), O_NOFOLLOW));
  TRY(check_private_dir(fd.get(), path, role));
  return PrivateDir(std::move(fd), path, std::string(role));
}

std::expected<PrivateDir, OsError> PrivateDir::make_subdir(std::string_view name) const {
  const std::string text(name);
  for (int attempt = 0; attempt < k_name_attempts; ++attempt) {
    auto fd = open_dir_at(m_fd.get(), text, O_NOFOLLOW);
    if (fd) {
      TRY(check_private_dir(fd->get(), m_path / name, m_role));
      return PrivateDir(std::move(*fd), m_path / name, m_role);
    }
    if (fd.error().code == ENOENT) {
      if (::mkdirat(m_fd.get(), text.c_str(), k_private_dir_mode) != 0 && errno != EEXIST) {
        return std::unexpected(OsError::from_errno("mkdir"));
      }
    } else if (fd.error().code == ELOOP || fd.error().code == ENOTDIR) {
      if (!remove_name(m_fd.get(), text)) return std::unexpected(OsError::from_errno("unlink"));
    } else {
      return std::unexpected(std::move(fd.error()));
    }
  }
  return std::unexpected(OsError{ELOOP, "open"});
}

std::expected<std::optional<PrivateDir>, OsError> PrivateDir::open_subdir(
    std::string_view name) const {
  const std::string text(name);
  auto fd = open_dir_at(m_fd.get(), text, O_NOFOLLOW);
  if (!fd) {
    if (fd.error().code == ENOENT) return std::nullopt;
    if (fd.error().code != ELOOP && fd.error().code != ENOTDIR) {
      return std::unexpected(std::move(fd.error()));
    }
    (void)remove_name(m_fd.get(), text);
    return std::nullopt;
  }
  TRY(check_private_dir(fd->get(), m_path / name, m_role));
  return PrivateDir(std::move(*fd), m_path / name, m_role);
}

RecordOpen PrivateDir::open_record(std::string_view name, int flags) const {
  const std::string text(name);
  struct stat info {};
  if (::fstatat(m_fd.get(), text.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return {errno == ENOENT ? RecordState::absent : RecordState::damaged, {}};
  }
  if (!usable_record(info)) return {RecordState::damaged, {}};
  const int raw =
      ::openat(m_fd.get(), text.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (raw < 0) return {errno == ENOENT ? RecordState::absent : RecordState::damaged, {}};
  Fd fd(raw);
  if (::fstat(fd.get(), &info) != 0 || !usable_record(info)) return {RecordState::damaged, {}};
  return {RecordState::present, std::move(fd)};
}

RecordRead PrivateDir::read_record(std::string_view name, std::size_t limit) const {
  RecordOpen opened = open_record(name, O_RDONLY);
  if (opened.state != RecordState::present) return {opened.state, {}};
  return read_opened_record(opened.fd, limit);
}

RecordRead PrivateDir::read_opened_record(const Fd& opened, std::size_t limit) {
  const int fd = opened.get();
  struct stat info {};
  if (::fstat(fd, &info) != 0 || static_cast<std::uintmax_t>(info.st_size) > limit) {
    return {RecordState::damaged, {}};
  }
  // One byte beyond the cap tells a file that grew after the fstat.
  std::string content(static_cast<std::size_t>(info.st_size) + 1, '\0');
  std::size_t filled = 0;
  while (filled <= limit) {
    if (filled == content.size()) content.resize(std::min(content.size() * 2, limit + 1));
    const ssize_t got = ::read(fd, content.data() + filled, content.size() - filled);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return {RecordState::damaged, {}};
    }
    filled += static_cast<std::size_t>(got);
  }
  if (filled > limit) return {RecordState::damaged, {}};
  content.resize(filled);
  return {RecordState::present, std::move(content)};
}

std::expected<Fd, OsError> PrivateDir::open_private_file(std::string_view name, int flags) const {
  const std::string text(name);
  for (int attempt = 0; attempt < k_name_attempts; ++attempt) {
    if (!usable_or_absent(m_fd.get(), text)) {
      if (!remove_name(m_fd.get(), text)) return std::unexpected(OsError::from_errno("unlink"));
      continue;
    }
    const int raw = ::openat(m_fd.get(), text.c_str(),
                             flags | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                             k_private_file_mode);
    if (raw < 0) {
      // A link or a FIFO that appeared since the look: look again.
      if (errno == ELOOP || errno == ENXIO || errno == EISDIR) continue;
      return std::unexpected(OsError::from_errno("open"));
    }
    Fd fd(raw);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(OsError::from_errno("fstat"));
    if (!usable_record(info)) continue;
    // O_CREAT's mode only applies to a new file; an old one keeps its own.
    if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), k_private_file_mode) != 0) {
      return std::unexpected(OsError::from_errno("fchmod"));
    }
    return fd;
  }
  return std::unexpected(OsError{ELOOP, "open"});
}

std::expected<void, OsError> PrivateDir::write_record(std::string_view name,
                                                      std::string_view text) const {
  TRY_ASSIGN(const Fd fd, open_private_file(name, O_WRONLY));
  if (::ftruncate(fd.get(), 0) != 0) return std::unexpected(OsError::from_errno("ftruncate"));
  return support::write_all(fd.get(), text);
}

std::expected<void, OsError> PrivateDir::replace_record(std::string_view name,
                                                        std::string_view temporary,
                                                        std::string_view text, bool durable) const {
  TRY_ASSIGN(Fd fd, write_temporary(temporary, text, false));
  std::expected<void, OsError> written;
  if (durable && ::fsync(fd.get()) != 0) written = std::unexpected(OsError::from_errno("fsync"));
  if (written) written = fd.close();
  if (!written) {
    remove(temporary);
    return written;
  }
  TRY(rename_temporary(temporary, name));
  if (durable && ::fsync(m_fd.get()) != 0) {
    return std::unexpected(OsError::from_errno("fsync directory"));
  }
  return {};
}

std::expected<Fd, OsError> PrivateDir::replace_locked_record(std::string_view name,
                                                             std::string_view temporary,
                                                             std::string_view text) const {
  TRY_ASSIGN(Fd fd, write_temporary(temporary, text, true));
  TRY(rename_temporary(temporary, name));
  return fd;
}

std::expected<Fd, OsError> PrivateDir::write_temporary(std::string_view temporary,
                                                       std::string_view text, bool lock) const {
  const std::string temporary_name(temporary);
  Fd fd;
  for (int attempt = 0; attempt < k_name_attempts && !fd.valid(); ++attempt) {
    fd = Fd(::openat(m_fd.get(), temporary_name.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                     k_private_file_mode));
    if (fd.valid()) break;
    if (errno != EEXIST) return std::unexpected(OsError::from_errno("open"));
    if (!remove_name(m_fd.get(), temporary_name)) {
      return std::unexpected(OsError::from_errno("unlink"));
    }
  }
  if (!fd.valid()) return std::unexpected(OsError{EEXIST, "open"});
  std::expected<void, OsError> written;
  if (lock && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    written = std::unexpected(OsError::from_errno("flock"));
  }
  if (written) written = support::write_all(fd.get(), text);
  if (written && lock && ::fsync(fd.get()) != 0) {
    written = std::unexpected(OsError::from_errno("fsync"));
  }
  if (!written) {
    remove(temporary);
    return std::unexpected(std::move(written).error());
  }
  return fd;
}

std::expected<void, OsError> PrivateDir::rename_temporary(std::string_view temporary,
                                                          std::string_view name) const {
  const std::string temporary_name(temporary);
  const std::string final_name(name);
  if (::renameat(m_fd.get(), temporary_name.c_str(), m_fd.get(), final_name.c_str()) != 0) {
    const OsError error = OsError::from_errno("rename");
    remove(temporary);
    return std::unexpected(error);
  }
  return {};
}

void PrivateDir::remove(std::string_view name) const noexcept {
  try {
    (void)remove_name(m_fd.get(), std::string(name));
  } catch (...) {
    // Only the name's copy can throw; a removal that did not happen is left
    // for the next reclaim.
  }
}

std::vector<std::string> PrivateDir::names() const {
  std::vector<std::string> found;
  const int listing = ::openat(m_fd.get(), ".", k_dir_flags);
  if (listing < 0) return found;
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return found;
  }
  while (const dirent* item = ::readdir(dir)) {
    const std::string_view name(item->d_name);
    if (name != "." && name != "..") found.emplace_back(name);
  }
  ::closedir(dir);
  return found;
}

bool PrivateDir::has_subdir(std::string_view name) const {
  struct stat info {};
  return ::fstatat(m_fd.get(), std::string(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(info.st_mode);
}

}  // namespace tallyforge::io
