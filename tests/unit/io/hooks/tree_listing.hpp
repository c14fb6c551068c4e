// Test helper: every entry under a directory with its kind, permission bits
// and content (a file's bytes, a link's target), so two listings compare
// equal exactly when the trees are byte-identical.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace tallyforge::test_support {

inline std::map<std::string, std::string> tree_listing(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    struct stat status {};
    ::lstat(entry.path().c_str(), &status);
    std::string line = std::to_string(status.st_mode);
    if (S_ISLNK(status.st_mode)) {
      line += " -> " + std::filesystem::read_symlink(entry.path()).string();
    } else if (S_ISREG(status.st_mode)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      line += " " + bytes.str();
    }
    out[std::filesystem::relative(entry.path(), root).string()] = line;
  }
  return out;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace tallyforge::test_support
