#include "core/io/run/temp_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "core/support/fs.hpp"

namespace tallyforge::io {

std::string temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') return "/tmp";
  return dir;
}

TempFiles::TempFiles(TempFiles&& other) noexcept : m_paths(std::move(other.m_paths)) {
  other.m_paths.clear();
}

TempFiles& TempFiles::operator=(TempFiles&& other) noexcept {
  if (this != &other) {
    remove_all();
    m_paths = std::move(other.m_paths);
    other.m_paths.clear();
  }
  return *this;
}

TempFiles::~TempFiles() { remove_all(); }

std::expected<std::string, TempFileError> TempFiles::create(std::string_view name,
                                                            std::string_view contents) {
  std::string path = temp_dir();
  if (!path.ends_with('/')) path += '/';
  path += name;
  auto file = support::open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!file) return std::unexpected(TempFileError{path, file.error()});
  auto written = support::write_all(file->get(), contents);
  if (written) written = file->close();
  if (!written) {
    ::unlink(path.c_str());
    return std::unexpected(TempFileError{path, written.error()});
  }
  m_paths.push_back(path);
  return path;
}

void TempFiles::remove_all() noexcept {
  for (const std::string& path : m_paths) ::unlink(path.c_str());
  m_paths.clear();
}

}  // namespace tallyforge::io
