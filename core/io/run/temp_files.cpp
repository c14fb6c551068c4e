/*
 * Creates temporary files and keeps their paths in one list that the destructor, move assignment
 * and remove_all use to unlink them. A path is listed only after its file has been opened
 * exclusively, fully written and closed; a file that fails midway is unlinked on the spot. Moving
 * hands the list over, so one object at a time answers for a file.
 */
#include "core/io/run/temp_files.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/support/fs.hpp"

namespace tallyforge::io {

std::string temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  // An empty value counts as unset; otherwise create would turn it into "/" and write to the root
  // directory.
  if (dir == nullptr || *dir == '\0') return "/tmp";
  return dir;
}

TempFiles::TempFiles(TempFiles&& other) noexcept : m_paths(std::move(other.m_paths)) {
  // The source must list nothing, or its destructor would unlink files the new owner still uses.
  other.m_paths.clear();
}

TempFiles& TempFiles::operator=(TempFiles&& other) noexcept {
  // On self-assignment, remove_all would delete the very files being kept.
  if (this != &other) {
    remove_all();
    m_paths = std::move(other.m_paths);
    other.m_paths.clear();
  }
  return *this;
}

TempFiles::~TempFiles() { remove_all(); }

namespace {

// Random names tried after the first: a file planted at the first name
// cannot also sit at names nobody could foresee.
constexpr int k_random_names = 4;

// `name` with eight random hex digits before its extension:
// "tallyforge-input-codex-7-0-3fa94c1e.txt".
std::string random_variant(std::string_view name) {
  std::uint32_t random = 0;
  if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    random = static_cast<std::uint32_t>(now);
  }
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08x", random);
  // Only the last dot counts: "a.tar.gz" becomes "a.tar-3fa94c1e.gz", and a name without a dot
  // gets the digits at its end.
  const std::size_t dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  const std::string_view extension = dot == std::string_view::npos ? "" : name.substr(dot);
  return std::string(stem) + "-" + digits + std::string(extension);
}

struct CreatedFile {
  support::Fd fd;
  std::string path;
};

// The file at `name`, or, while what is found there already exists (a file,
// a link), at a random variant of it.
std::expected<CreatedFile, TempFileError> create_exclusive(const std::string& dir,
                                                           std::string_view name) {
  for (int attempt = 0;; ++attempt) {
    std::string path = dir + (attempt == 0 ? std::string(name) : random_variant(name));
    auto file = support::open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (file) return CreatedFile{std::move(*file), std::move(path)};
    // Only EEXIST is worth another name; other errors end the loop at once. Attempt 0 is the plain
    // name and 1 to 4 are variants, so at most five opens.
    if (file.error().code != EEXIST || attempt == k_random_names) {
      return std::unexpected(TempFileError{std::move(path), file.error()});
    }
  }
}

}  // namespace

std::expected<std::string, TempFileError> TempFiles::create(std::string_view name,
                                                            std::string_view contents) {
  std::string dir = temp_dir();
  if (!dir.ends_with('/')) dir += '/';
  auto created = create_exclusive(dir, name);
  if (!created) return std::unexpected(std::move(created).error());
  auto written = support::write_all(created->fd.get(), contents);
  // Closing can still report a failed write, so its result counts as well.
  if (written) written = created->fd.close();
  if (!written) {
    ::unlink(created->path.c_str());
    return std::unexpected(TempFileError{created->path, written.error()});
  }
  m_paths.push_back(created->path);
  return std::move(created->path);
}

void TempFiles::remove_all() noexcept {
  for (const std::string& path : m_paths) ::unlink(path.c_str());
  m_paths.clear();
}

}  // namespace tallyforge::io
