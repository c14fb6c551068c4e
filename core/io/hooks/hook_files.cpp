// One restore routine serves both roads: restore_one uses only
// async-signal-safe system calls on strings made before the run, and
// reports an errno value instead of building an error. The normal restore
// hands it a freshly made temporary name and turns the number into a
// failure; the signal-time restore hands it the name made at snapshot time
// and ignores the number. Two names keep the roads from colliding when a
// second signal arrives while the normal restore is under way.
//
// The temporary file is opened O_CREAT|O_EXCL|O_NOFOLLOW: a link planted at
// the name makes the open fail instead of writing through it. Its mode is
// set with fchmod, which the umask does not touch, so the file gets its
// exact old bits back.
#include "core/io/hooks/hook_files.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "core/support/fs.hpp"
#include "core/support/try.hpp"

namespace tallyforge::io {

namespace {

using domain::HookRestoreFailure;
using domain::HookSnapshot;
using domain::RememberedHookFile;
using domain::RememberedKind;
using domain::SystemError;

// "<dir>/.<name>.tallyforge-restore.<pid>.<8 hex>.tmp"
std::string unique_sibling(const std::string& path) {
  std::uint32_t random = 0;
  if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    random =
        static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08x", random);
  const std::filesystem::path target(path);
  const std::string name = "." + target.filename().string() + ".tallyforge-restore." +
                           std::to_string(::getpid()) + "." + digits + ".tmp";
  return (target.parent_path() / name).string();
}

std::string directory_of(const std::string& path) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? std::string(".") : parent;
}

int write_bytes(int fd, const std::string& bytes) noexcept {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (wrote == 0) return EIO;
    done += static_cast<std::size_t>(wrote);
  }
  return 0;
}

int sync_directory(const std::string& directory) noexcept {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int result = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return result;
}

// Whether `path` holds `kind` and `contents` now: a file read in pieces
// through a stack buffer, a link's target read into one, so that the
// signal-time restore can ask too. Async-signal-safe.
bool holds(const std::string& path, RememberedKind kind, const std::string& contents) noexcept {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    return (errno == ENOENT || errno == ENOTDIR) && kind == RememberedKind::missing;
  }
  char buffer[4096];
  if (S_ISLNK(status.st_mode)) {
    if (kind != RememberedKind::symlink) return false;
    const ssize_t length = ::readlink(path.c_str(), buffer, sizeof buffer);
    return length >= 0 && static_cast<std::size_t>(length) == contents.size() &&
           contents.compare(0, contents.size(), buffer, contents.size()) == 0;
  }
  if (!S_ISREG(status.st_mode) || kind != RememberedKind::regular ||
      static_cast<std::size_t>(status.st_size) != contents.size()) {
    return false;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t done = 0;
  bool same = true;
  while (same) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      same = got == 0 && done == contents.size();
      break;
    }
    const auto size = static_cast<std::size_t>(got);
    same = done + size <= contents.size() && contents.compare(done, size, buffer, size) == 0;
    done += size;
  }
  ::close(fd);
  return same;
}

enum class Verdict : std::uint8_t { restore, untouched, edited };

// Whether a file is put back: only while it holds what the installation left
// there. A file the installation did not change needs nothing; one that
// changed since is the user's now and stays. Async-signal-safe.
Verdict verdict_for(const RememberedHookFile& file) noexcept {
  const bool as_before = holds(file.path, file.kind, file.contents);
  if (!file.installed) return as_before ? Verdict::untouched : Verdict::edited;
  const domain::HookFileState& installed = *file.installed;
  if (installed.kind == file.kind && installed.contents == file.contents) {
    return Verdict::untouched;
  }
  if (holds(file.path, installed.kind, installed.contents)) return Verdict::restore;
  return as_before ? Verdict::untouched : Verdict::edited;
}

// Puts one file back; 0 or the errno of the failing step. Async-signal-safe.
int restore_one(const RememberedHookFile& file, const std::string& temp) noexcept {
  if (file.kind == RememberedKind::missing) {
    if (::unlink(file.path.c_str()) != 0 && errno != ENOENT) return errno;
    return 0;
  }
  if (file.kind == RememberedKind::symlink) {
    if (::symlink(file.contents.c_str(), temp.c_str()) != 0) return errno;
  } else {
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(0600));
    if (fd < 0) return errno;
    int error = ::fchmod(fd, static_cast<mode_t>(file.mode)) == 0 ? 0 : errno;
    if (error == 0) error = write_bytes(fd, file.contents);
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
      ::unlink(temp.c_str());
      return error;
    }
  }
  if (::rename(temp.c_str(), file.path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return error;
  }
  return sync_directory(file.directory);
}

void remove_created_directories(const HookSnapshot& snapshot) noexcept {
  for (auto directory = snapshot.created_directories.rbegin();
       directory != snapshot.created_directories.rend(); ++directory) {
    ::rmdir(directory->c_str());
  }
}

// The directories above `path` that do not exist, outermost first.
std::vector<std::string> missing_parents(const std::string& path) {
  std::vector<std::string> missing;
  std::filesystem::path directory = std::filesystem::path(path).parent_path();
  while (!directory.empty()) {
    struct stat status {};
    if (::lstat(directory.c_str(), &status) == 0) break;
    missing.push_back(directory.string());
    const std::filesystem::path parent = directory.parent_path();
    if (parent == directory) break;
    directory = parent;
  }
  std::reverse(missing.begin(), missing.end());
  return missing;
}

// What `path` holds now, and the permission bits of a regular file.
domain::Result<std::pair<domain::HookFileState, std::uint32_t>> read_state(
    const std::string& path) {
  const auto failed = [&](SystemError error) {
    return std::unexpected(domain::CoreError::harness_config_read(path, error));
  };
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return std::pair{domain::HookFileState{}, std::uint32_t{0}};
    }
    return failed(SystemError::from_errno(errno));
  }
  if (S_ISLNK(status.st_mode)) {
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(path, error);
    if (error) return failed(SystemError::from_errno(error.value()));
    return std::pair{domain::HookFileState{RememberedKind::symlink, target.string()},
                     std::uint32_t{0}};
  }
  auto bytes = support::read_regular_file(path);
  if (!bytes) return failed(SystemError::from_os_error(bytes.error()));
  return std::pair{domain::HookFileState{RememberedKind::regular, *std::move(bytes)},
                   static_cast<std::uint32_t>(status.st_mode & 07777)};
}

domain::Result<RememberedHookFile> remember(const std::string& path) {
  TRY_ASSIGN(auto state, read_state(path));
  return RememberedHookFile{.path = path,
                            .kind = state.first.kind,
                            .contents = std::move(state.first.contents),
                            .mode = state.second,
                            .directory = directory_of(path),
                            .signal_temp_path = unique_sibling(path)};
}

}  // namespace

domain::Result<HookSnapshot> snapshot_hook_files(std::span<const std::string> paths) {
  HookSnapshot snapshot;
  for (const std::string& path : paths) {
    auto file = remember(path);
    if (!file) return std::unexpected(std::move(file).error());
    // Through extend_snapshot, so a path named twice is remembered once.
    HookSnapshot one;
    const bool link = file->kind == RememberedKind::symlink;
    one.files.push_back(*std::move(file));
    one.created_directories = missing_parents(path);
    // A writer may write through the link: the file it leads to is
    // remembered too, and put back if that is what changed.
    std::error_code error;
    const std::filesystem::path target = link ? std::filesystem::canonical(path, error) : "";
    if (link && !error && std::filesystem::is_regular_file(target, error)) {
      auto followed = remember(target.string());
      if (!followed) return std::unexpected(std::move(followed).error());
      one.files.push_back(*std::move(followed));
    }
    domain::extend_snapshot(snapshot, one);
  }
  return snapshot;
}

void note_installed(HookSnapshot& snapshot, const HookSnapshot& taken) {
  for (RememberedHookFile& file : snapshot.files) {
    const bool in_taken =
        std::any_of(taken.files.begin(), taken.files.end(),
                    [&](const RememberedHookFile& other) { return other.path == file.path; });
    if (!in_taken) continue;
    auto state = read_state(file.path);
    if (state) {
      file.installed = std::move(state->first);
    } else {
      file.installed.reset();
    }
  }
}

domain::HookRestoreResult restore_hook_files(const HookSnapshot& snapshot) {
  domain::HookRestoreResult result;
  for (const RememberedHookFile& file : snapshot.files) {
    switch (verdict_for(file)) {
      case Verdict::untouched:
        break;
      case Verdict::edited:
        result.edited.push_back(file.path);
        break;
      case Verdict::restore:
        if (const int error = restore_one(file, unique_sibling(file.path)); error != 0) {
          result.failures.push_back({.path = file.path, .error = SystemError::from_errno(error)});
        } else {
          result.restored.push_back(file.path);
        }
        break;
    }
  }
  remove_created_directories(snapshot);
  return result;
}

void restore_hook_files_from_signal(const HookSnapshot& snapshot) noexcept {
  for (const RememberedHookFile& file : snapshot.files) {
    if (verdict_for(file) != Verdict::restore) continue;
    // A name left by an interrupted earlier attempt is ours: clear it.
    ::unlink(file.signal_temp_path.c_str());
    restore_one(file, file.signal_temp_path);
  }
  remove_created_directories(snapshot);
}

}  // namespace tallyforge::io
