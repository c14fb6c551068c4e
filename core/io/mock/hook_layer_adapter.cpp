/*
 * Remembers files before they are changed and later puts them back. The snapshot is the only
 * state: one pass records contents, modes and absent directories, another may be merged in, and
 * the restore replays it. Empty contents mark a file that did not exist, which the restore removes
 * instead of writing. Directories are kept outermost first, an order the restore depends on when
 * it walks them backwards.
 */
#include "core/io/mock/hook_layer_adapter.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <random>

#include "core/support/fs.hpp"

namespace tallyforge::io {
namespace {

namespace fs = std::filesystem;

// Takes the lowest four bits first, so 0x1A2B3C4D becomes "d4c3b2a1"; eight steps use up the 32
// bits.
std::string random_hex8() {
  std::random_device device;
  static constexpr char k_digits[] = "0123456789abcdef";
  std::string out;
  std::uint32_t bits = device();
  for (int i = 0; i < 8; ++i, bits >>= 4) out += k_digits[bits & 0xF];
  return out;
}

// Writes `bytes` over `path` through a fresh sibling created exclusively with
// `mode`, synced, renamed over the file, then the directory synced.
std::expected<void, domain::SystemError> write_back(const std::string& path, std::string_view bytes,
                                                    mode_t mode) {
  // The temporary sits beside the target so that the rename stays within one filesystem, where it
  // replaces the file in one step.
  std::string temp =
      path + ".tallyforge." + std::to_string(::getpid()) + "." + random_hex8() + ".tmp";
  auto fail = [&](int code) {
    ::unlink(temp.c_str());
    return std::unexpected(domain::SystemError::from_errno(code));
  };
  auto fd = support::open_file(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  // Returns without `fail`: when the exclusive create fails, a file under that name is not ours to
  // unlink.
  if (!fd) return std::unexpected(domain::SystemError::from_os_error(fd.error()));
  ::fchmod(fd->get(), mode);  // the umask must not narrow the remembered mode
  if (auto written = support::write_all(fd->get(), bytes); !written)
    return fail(written.error().code);
  // Must come before the rename; otherwise a crash could leave the final name on data that never
  // reached the disk.
  if (::fsync(fd->get()) != 0) return fail(errno);
  if (auto closed = fd->close(); !closed) return fail(closed.error().code);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  // A bare file name has an empty parent, hence ".". Syncing the directory makes the rename itself
  // durable; a failure here is not reported, as the file is already in place.
  std::string dir = fs::path(path).parent_path().string();
  if (auto dir_fd = support::open_file(dir.empty() ? "." : dir, O_RDONLY | O_DIRECTORY)) {
    ::fsync(dir_fd->get());
  }
  return {};
}

}  // namespace

HookSnapshot snapshot_hook_files(const std::vector<std::string>& paths) {
  HookSnapshot snapshot;
  for (const std::string& path : paths) {
    RememberedFile file{path, std::nullopt, 0600};
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) {
      // A file that exists but cannot be read is not remembered: restore
      // must never remove a file that existed.
      auto bytes = support::read_file(path);
      if (bytes) {
        // Drops the file type bits and keeps the permission, setuid, setgid and sticky bits:
        // 0100644 becomes 0644.
        file.mode = status.st_mode & 07777;
        file.contents = std::move(*bytes);
        snapshot.files.push_back(std::move(file));
      }
    } else if (errno == ENOENT) {
      snapshot.files.push_back(std::move(file));
    }
    std::vector<std::string> missing;
    // Climbs from the file's parent to the first directory that exists. If only /p exists,
    // /p/a/b/f collects /p/a/b, then /p/a; the reversed loop below stores /p/a first. A later
    // /p/a/c/g then adds only /p/a/c.
    for (fs::path dir = fs::path(path).parent_path(); !dir.empty(); dir = dir.parent_path()) {
      struct stat dir_status {};
      if (::stat(dir.c_str(), &dir_status) == 0) break;
      missing.push_back(dir.string());
      if (dir == dir.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (std::find(snapshot.created_dirs.begin(), snapshot.created_dirs.end(), *it) ==
          snapshot.created_dirs.end()) {
        snapshot.created_dirs.push_back(*it);
      }
    }
  }
  return snapshot;
}

// On a shared path the entry already in `target` wins, so an earlier snapshot keeps its older
// contents when a later one is merged in.
void extend_snapshot(HookSnapshot& target, const HookSnapshot& other) {
  for (const RememberedFile& file : other.files) {
    bool held = std::any_of(target.files.begin(), target.files.end(),
                            [&](const RememberedFile& f) { return f.path == file.path; });
    if (!held) target.files.push_back(file);
  }
  for (const std::string& dir : other.created_dirs) {
    if (std::find(target.created_dirs.begin(), target.created_dirs.end(), dir) ==
        target.created_dirs.end()) {
      target.created_dirs.push_back(dir);
    }
  }
}

// A failure is recorded and the loop goes on, so one bad file does not keep the others from being
// restored. Files go before directories, because rmdir removes only empty ones.
std::vector<RestoreFailure> restore_hook_files(const HookSnapshot& snapshot) {
  std::vector<RestoreFailure> failures;
  for (const RememberedFile& file : snapshot.files) {
    if (!file.contents) {
      if (::unlink(file.path.c_str()) != 0 && errno != ENOENT) {
        failures.push_back({file.path, domain::SystemError::from_errno(errno)});
      }
      continue;
    }
    if (auto written = write_back(file.path, *file.contents, file.mode); !written) {
      failures.push_back({file.path, written.error()});
    }
  }
  // Backwards means innermost first, so a parent is empty by the time its turn comes. A directory
  // that still holds something stays, and that is not reported as a failure.
  for (auto it = snapshot.created_dirs.rbegin(); it != snapshot.created_dirs.rend(); ++it) {
    ::rmdir(it->c_str());
  }
  return failures;
}

domain::Result<std::vector<std::string>> install_project_hook(const domain::HarnessSpec& harness,
                                                              const std::string&,
                                                              const std::string&,
                                                              const std::string&, bool) {
  return std::unexpected(domain::CoreError::not_built(
      "run --mock-rules/--spy-file with " + std::string(harness.id) + "'s project hook files"));
}

}  // namespace tallyforge::io
