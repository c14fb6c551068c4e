// Migration rewrites files that running `run` processes may be appending
// to. Reading a file whole and renaming a rewritten copy over it would drop
// any line appended between the read and the rename, so the rewrite of
// one file happens under an exclusive flock on it:
//
//   open, flock(LOCK_EX), check the descriptor still names the path
//   read whole -> convert -> write "<file>.<pid>.tallyforge.tmp"
//   (O_EXCL) -> fsync -> rename over the file -> unlock
//
// Appenders (SessionFile in history_files.cpp) hold a shared flock while
// they write and, once they hold it, check that their descriptor still
// names the path; an appender that waited on the old file sees it was
// replaced and opens the new one. So an append lands either before the
// read (and is in the copy) or after the rename (in the new file). The
// same check on our side covers a second migration that replaced the file
// while we waited for its lock. Appends are short, so the wait is too.
//
// Conversion is decided line by line. A line that reads as a current line
// is kept as written, not re-serialized, so a migration never changes the
// bytes of a line it does not convert; a legacy line that does not convert
// (an unknown version, a record whose conversion would not read back) is
// kept too and counted as skipped, and the readers keep warning about it.
// A "0.1" record has no id of its own: its id is derived from its file's
// path under the store and its physical line number, blank lines counted,
// so the number must be taken before blank lines are dropped.

#include "core/io/history/history_migrate.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "core/domain/history/history_legacy.hpp"
#include "core/domain/history/history_line.hpp"
#include "core/io/history/history_readers.hpp"
#include "core/io/history/store_access.hpp"
#include "core/support/fs.hpp"
#include "core/support/json/json_read.hpp"
#include "core/support/text/trim.hpp"
#include "core/support/text/utf8.hpp"

namespace tallyforge::io {
namespace {

namespace fs = std::filesystem;
using domain::FileMigration;
using domain::Result;
using domain::SystemError;
using support::Fd;
using support::OsError;

constexpr std::string_view k_stream_not_utf8 = "stream did not contain valid UTF-8";
// A file is replaced at most once per migration; a few rounds cover
// another migration renaming it between our open and our lock.
constexpr int k_lock_rounds = 8;

std::expected<void, OsError> flock_retrying(int fd, int operation) {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return std::unexpected(OsError::from_errno("flock"));
  }
  return {};
}

std::expected<bool, OsError> still_at_name(int fd, const PrivateDir& dir, const std::string& name) {
  struct stat open_file {};
  struct stat at_name {};
  if (::fstat(fd, &open_file) != 0) return std::unexpected(OsError::from_errno("fstat"));
  if (::fstatat(dir.fd(), name.c_str(), &at_name, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(OsError::from_errno("stat"));
  }
  return open_file.st_dev == at_name.st_dev && open_file.st_ino == at_name.st_ino;
}

// The session file `name`, opened and exclusively locked while it is the
// file at its name; none when it is missing or passed over (a FIFO, a
// link, a hard link, another user's file: never read, never replaced).
// Closing the descriptor releases the lock.
std::expected<std::optional<Fd>, OsError> lock_session_file(const PrivateDir& dir,
                                                            const std::string& name) {
  for (int round = 0; round < k_lock_rounds; ++round) {
    std::optional<Fd> fd = open_store_record(dir, name);
    if (!fd) return std::nullopt;
    if (auto locked = flock_retrying(fd->get(), LOCK_EX); !locked) {
      return std::unexpected(locked.error());
    }
    std::expected<bool, OsError> same = still_at_name(fd->get(), dir, name);
    if (!same) return std::unexpected(same.error());
    if (*same) return fd;
  }
  return std::unexpected(OsError{0, "the session file kept being replaced"});
}

// The path that derives a "0.1" record's id: relative to the store, or
// whole when the file does not lie under it.
std::string label_path(const fs::path& store, const fs::path& file) {
  const fs::path relative = file.lexically_relative(store);
  if (relative.empty() || *relative.begin() == "..") return support::path_text(file);
  return support::path_text(relative);
}

void append_line(std::string& out, std::string_view line) { out.append(line).push_back('\n'); }

// Appends the new form of one non-blank line and counts it.
void migrate_line(std::string_view line, std::string_view id_name, std::string& out,
                  FileMigration& counts) {
  support::JsonReadOptions options;
  options.allow_duplicate_keys = true;
  std::expected<nlohmann::json, support::JsonError> value = support::parse_json(line, options);
  if (!value) {
    append_line(out, line);
    ++counts.skipped;
    return;
  }
  if (domain::parse_history_line_value(*value)) {
    append_line(out, line);
    ++counts.already_current;
    return;
  }
  std::expected<domain::NormalizedRecord, std::string> record =
      domain::convert_legacy_record(*value, id_name);
  if (!record) {
    append_line(out, line);
    ++counts.skipped;
    return;
  }
  for (const domain::HistoryLine& converted : domain::converted_history_lines(*record)) {
    domain::serialize_history_line(converted, out);
    out.push_back('\n');
  }
  ++counts.records_migrated;
}

// The new content of a session file and its counts (path left empty).
std::string migrate_text(std::string_view text, std::string_view relative, FileMigration& counts) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  std::uint64_t number = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    ++number;
    const std::string_view line = take_session_line(text, at);
    if (support::trim_white_space(line).empty()) continue;
    migrate_line(line, domain::legacy_id_name(relative, number), out, counts);
  }
  return out;
}

std::expected<void, OsError> fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(OsError::from_errno("fsync"));
  }
  return {};
}

// Created exclusively (O_EXCL never follows a link) and private, like every
// file of the store.
std::expected<void, OsError> write_copy(const PrivateDir& dir, const std::string& temp,
                                        std::string_view content) {
  Fd fd(::openat(dir.fd(), temp.c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(OsError::from_errno("open"));
  if (auto written = support::write_all(fd.get(), content); !written) return written;
  if (auto synced = fsync_retrying(fd.get()); !synced) return synced;
  return fd.close();
}

// Writes the copy and renames it over the file; on any failure the copy
// (or a stale file of that name that made the creation fail) is removed,
// so that the next attempt can succeed.
std::expected<void, OsError> replace_session_file(const PrivateDir& dir, const fs::path& file,
                                                  std::string_view content) {
  const std::string name = file.filename().native();
  const std::string temp = migration_temp_path(file).filename().native();
  std::expected<void, OsError> replaced = write_copy(dir, temp, content);
  if (replaced && ::renameat(dir.fd(), temp.c_str(), dir.fd(), name.c_str()) != 0) {
    replaced = std::unexpected(OsError::from_errno("rename"));
  }
  if (!replaced) {
    dir.remove(temp);
    return replaced;
  }
  // The rename is the user's data changing hands: make it durable. A
  // directory that cannot be synced does not undo the migration.
  static_cast<void>(fsync_retrying(dir.fd()));
  return {};
}

// The file's migration; none when it was passed over.
Result<std::optional<FileMigration>> migrate_file(const fs::path& store, const PrivateDir& dir,
                                                  const fs::path& file) {
  std::expected<std::optional<Fd>, OsError> locked =
      lock_session_file(dir, file.filename().native());
  if (!locked) return std::unexpected(io_error_at(file, locked.error()));
  if (!*locked) return std::nullopt;
  std::expected<std::string, OsError> text = support::read_all((*locked)->get());
  if (!text) return std::unexpected(io_error_at(file, text.error()));
  if (!support::is_valid_utf8(*text)) {
    return std::unexpected(
        io_error_at(file, SystemError::from_message(std::string(k_stream_not_utf8))));
  }
  FileMigration counts;
  const std::string content = migrate_text(*text, label_path(store, file), counts);
  text->clear();
  text->shrink_to_fit();
  if (auto replaced = replace_session_file(dir, file, content); !replaced) {
    return std::unexpected(io_error_at(file, replaced.error()));
  }
  counts.path = support::path_text(file);
  return counts;
}

}  // namespace

fs::path migration_temp_path(const fs::path& session_file) {
  fs::path temp = session_file;
  temp += "." + std::to_string(::getpid()) + ".tallyforge.tmp";
  return temp;
}

Result<domain::MigrateReport> migrate_store(const fs::path& store) {
  domain::MigrateReport report;
  struct stat info {};
  if (::stat(store.c_str(), &info) != 0) return report;
  Result<std::vector<fs::path>> dirs = list_project_dirs(store);
  if (!dirs) return std::unexpected(std::move(dirs).error());
  for (const fs::path& dir : *dirs) {
    Result<std::vector<fs::path>> files = list_session_files(dir);
    if (!files) return std::unexpected(std::move(files).error());
    if (files->empty()) continue;
    Result<std::optional<PrivateDir>> opened = open_store_subdir(dir);
    if (!opened) return std::unexpected(std::move(opened).error());
    if (!*opened) continue;
    for (const fs::path& file : *files) {
      Result<std::optional<FileMigration>> migrated = migrate_file(store, **opened, file);
      if (!migrated) return std::unexpected(std::move(migrated).error());
      if (*migrated) report.files.push_back(std::move(**migrated));
    }
  }
  std::stable_sort(report.files.begin(), report.files.end(),
                   [](const FileMigration& a, const FileMigration& b) { return a.path < b.path; });
  report.files_processed = report.files.size();
  return report;
}

}  // namespace tallyforge::io
