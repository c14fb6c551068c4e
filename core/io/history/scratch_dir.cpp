// Removal walks the tree through directory descriptors (openat with
// O_NOFOLLOW, unlinkat) rather than path names: while we descend, another
// user of a shared /tmp could swap a subdirectory for a link to somewhere
// of ours, and a walk by name would then empty that place. Through
// descriptors, a swapped entry is at worst a link we unlink.
#include "core/io/history/scratch_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/support/fs.hpp"

namespace tallyforge::io {
namespace {

namespace fs = std::filesystem;
using support::OsError;

// The tag as a double-quoted literal, backslash and quote escaped.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Empties the directory open at `dir` (which this call closes).
void remove_entries(int dir) noexcept {
  DIR* stream = ::fdopendir(dir);
  if (stream == nullptr) {
    ::close(dir);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  for (const std::string& name : names) {
    if (::unlinkat(dir, name.c_str(), 0) == 0) continue;
    if (errno != EISDIR && errno != EPERM) continue;
    const int child = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) continue;
    remove_entries(child);
    ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
  }
  ::closedir(stream);
}

}  // namespace

fs::path temp_root() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr ? fs::path(tmpdir) : fs::path("/tmp");
}

std::expected<fs::path, OsError> tmp_dir(std::string_view tag) {
  return scratch_dir(temp_root(), tag);
}

std::expected<fs::path, OsError> scratch_dir(const fs::path& base, std::string_view tag) {
  if (tag.find_first_of("/\\") != std::string_view::npos) {
    return std::unexpected(OsError{0, std::string(k_scratch_tag_error) + quoted(tag)});
  }
  const fs::path path =
      base / ("tallyforge-" + std::string(tag) + "-" + std::to_string(::getpid()));
  remove_tree(path);
  if (!base.empty()) {
    std::error_code error;
    fs::create_directories(base, error);
    if (error) return std::unexpected(OsError{error.value(), "mkdir"});
  }
  if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(OsError::from_errno("mkdir"));
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::unexpected(OsError::from_errno("lstat"));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    return std::unexpected(
        OsError{0, "`" + path.string() + "` is not a directory owned by this user"});
  }
  return path;
}

void remove_tree(const fs::path& path) noexcept {
  if (::unlink(path.c_str()) == 0) return;
  if (errno != EISDIR && errno != EPERM) return;
  const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  remove_entries(dir);
  ::rmdir(path.c_str());
}

}  // namespace tallyforge::io
