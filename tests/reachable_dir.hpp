// A place another user can reach, for tests that act as another user (a
// peer of another uid at a socket the test listens on).
//
// The test's temporary directory may sit below a directory closed to others
// (TMPDIR inside a 0700 home, say); a socket there is out of the other
// user's reach whatever its own mode, and the test would fail on the path,
// not on the check it means to make. ReachableDir makes a fresh directory
// (0711) where every directory above it lets others through: under the
// temporary directory when that chain allows it, else under /tmp. It never
// changes the mode of a directory it did not make. When neither place is
// reachable, path() is empty and the test skips, saying why.
//
// Removed with everything in it when it goes. Not shared between threads.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace tallyforge::test_support {

// True when others may search every directory from / down to `dir`.
inline bool others_can_reach(const std::filesystem::path& dir) {
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::canonical(dir, error);
  if (error) return false;
  for (std::filesystem::path step = resolved;; step = step.parent_path()) {
    struct stat info {};
    if (::stat(step.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) return false;
    if (step == step.parent_path()) return true;
  }
}

class ReachableDir {
 public:
  explicit ReachableDir(const std::string& prefix = "tallyforge-test") {
    for (const std::filesystem::path& base :
         {std::filesystem::temp_directory_path(), std::filesystem::path("/tmp")}) {
      if (!others_can_reach(base)) continue;
      std::string pattern = (base / (prefix + "-XXXXXX")).string();
      if (::mkdtemp(pattern.data()) == nullptr) continue;
      if (::chmod(pattern.c_str(), 0711) != 0) {
        ::rmdir(pattern.c_str());
        continue;
      }
      m_path = pattern;
      return;
    }
  }
  ~ReachableDir() {
    std::error_code ignored;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
  }
  ReachableDir(const ReachableDir&) = delete;
  ReachableDir& operator=(const ReachableDir&) = delete;

  // Empty when no place another user can reach was found.
  const std::filesystem::path& path() const { return m_path; }
  std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

  static constexpr const char* k_unreachable =
      "no directory another user can reach: the temporary directory and /tmp each lie below "
      "a directory closed to others";

 private:
  std::filesystem::path m_path;
};

}  // namespace tallyforge::test_support
