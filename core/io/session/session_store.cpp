#include "core/io/session/session_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>

#include "core/io/state_dir.hpp"
#include "core/support/fs.hpp"

namespace tallyforge::io {
namespace {

namespace fs = std::filesystem;

constexpr int k_name_attempts = 16;

// Eight hex digits that no other writer of this process or any other is
// likely to pick; the exclusive create catches the rare clash.
std::string random_suffix() {
  static thread_local std::mt19937 generator{std::random_device{}()};
  char text[9];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(generator()));
  return text;
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct TempFile {
  std::string path;
  support::Fd fd;
};

std::expected<TempFile, support::OsError> create_temp_beside(const fs::path& target) {
  for (int attempt = 0;; ++attempt) {
    std::string path =
        target.string() + "." + std::to_string(::getpid()) + "." + random_suffix() + ".tmp";
    auto fd = support::open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd) return TempFile{std::move(path), std::move(*fd)};
    if (fd.error().code != EEXIST || attempt + 1 >= k_name_attempts) {
      return std::unexpected(std::move(fd).error());
    }
  }
}

std::expected<void, support::OsError> sync(int fd, const char* what) {
  if (::fsync(fd) != 0) return std::unexpected(support::OsError::from_errno(what));
  return {};
}

std::expected<void, support::OsError> write_and_rename(TempFile& temp, const fs::path& target,
                                                       std::string_view bytes) {
  if (auto written = support::write_all(temp.fd.get(), bytes); !written) return written;
  if (auto synced = sync(temp.fd.get(), "fsync"); !synced) return synced;
  if (auto closed = temp.fd.close(); !closed) return closed;
  if (::rename(temp.path.c_str(), target.c_str()) != 0) {
    return std::unexpected(support::OsError::from_errno("rename"));
  }
  return {};
}

}  // namespace

std::optional<fs::path> sessions_dir(const std::optional<fs::path>& explicit_dir) {
  if (explicit_dir && !explicit_dir->empty()) return *explicit_dir;
  std::optional<fs::path> root = state_root();
  if (!root) return std::nullopt;
  return *root / "sessions";
}

fs::path session_file_path(const fs::path& sessions_dir, std::string_view project_dir,
                           std::string_view session_name) {
  return sessions_dir / domain::session_file_relative_path(project_dir, session_name);
}

std::optional<domain::SessionRecord> read_session_file(const fs::path& path) {
  // A regular file only: a FIFO planted at the record's place must not
  // hang the run.
  auto text = support::read_regular_file(path.string());
  if (!text) return std::nullopt;
  return domain::parse_session_record(*text);
}

std::expected<void, support::OsError> write_session_file(
    const fs::path& path, std::string_view project_dir, std::string_view harness,
    std::string_view session_name, std::string_view token, const domain::SessionRecord* existing) {
  const domain::SessionRecord record = domain::make_session_record(
      project_dir, harness, session_name, token, existing, now_seconds());
  if (std::error_code error = create_state_directory(path.parent_path())) {
    return std::unexpected(support::OsError{error.value(), "create directory"});
  }
  auto temp = create_temp_beside(path);
  if (!temp) return std::unexpected(std::move(temp).error());
  auto done = write_and_rename(*temp, path, domain::render_session_record(record));
  if (!done) {
    ::unlink(temp->path.c_str());
    return done;
  }
  // The record is the user's handle on a conversation: make the rename
  // itself survive a crash.
  auto dir = support::open_file(path.parent_path().string(), O_RDONLY | O_DIRECTORY);
  if (!dir) return std::unexpected(std::move(dir).error());
  return sync(dir->get(), "fsync directory");
}

}  // namespace tallyforge::io
