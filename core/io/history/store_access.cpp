// Why every store file goes through its directory's descriptor: a store's
// names are predictable (a segment is named by the day, a session file by the name,
// time and pid of its run), so a path opened afresh would follow whatever
// someone put there first: a link to the user's own files, which a run would
// then append to, or a FIFO, on which a reader's open would wait forever.
// A directory that is the user's and closed to others' writes cannot hold
// anything the user did not put there, so its check is the one that counts;
// the file checks (regular, the user's, one link, not followed, not waited
// on) cover what the user left there by mistake and any swap in between.
//
// Writers never remove what they find in the way: a segment or session file
// of the wrong kind may be the user's doing, so the run says so and goes on
// without that line, as after any failed history write. Readers pass it
// over with one warning each: listing the rest of the store is worth more
// than failing on one planted file. A refused directory, though, fails the
// reader outright, since nothing in it can be trusted.
#include "core/io/history/store_access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <string>

#include "core/io/history/history_readers.hpp"
#include "core/io/printer.hpp"
#include "core/io/state_dir.hpp"
#include "core/support/text/utf8.hpp"
#include "core/support/try.hpp"

namespace tallyforge::io {
namespace {

namespace fs = std::filesystem;
using domain::CoreError;
using domain::SystemError;
using support::Fd;
using support::OsError;

// Tries at creating a missing file before giving up on a name that keeps
// appearing and vanishing under us.
constexpr int k_create_attempts = 4;

CoreError access_error(const fs::path& path, const OsError& error) {
  return CoreError::history_access(support::path_text(path), SystemError::from_os_error(error));
}

// The directories of a store under the state root are refused as state
// directories, as the state root itself names them.
std::string_view role_of(const fs::path& dir) {
  return lies_in_state_root(dir) ? k_state_role : k_history_role;
}

// A directory that is missing (none), passed over (none, with its warning)
// or failed (the error: a refusal has no number).
std::expected<std::optional<PrivateDir>, OsError> settle_dir_open(
    std::expected<PrivateDir, OsError> opened, const fs::path& dir) {
  if (opened) return std::optional<PrivateDir>(std::move(*opened));
  const OsError& error = opened.error();
  if (error.code == ENOENT) return std::nullopt;
  if (error.code == ELOOP || error.code == ENOTDIR) {
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0) return std::nullopt;
    if (!S_ISDIR(info.st_mode)) {
      warn_passed_over(dir, S_ISREG(info.st_mode)
                                ? "it is a regular file"
                                : "it is " + std::string(support::file_kind(info.st_mode)));
      return std::nullopt;
    }
  }
  return std::unexpected(error);
}

// The reader's error: a refusal names its directory itself, so it is told
// as a fault of the store it lies in (`refused_at`).
domain::Result<std::optional<PrivateDir>> reader_dir(
    std::expected<std::optional<PrivateDir>, OsError> found, const fs::path& dir,
    const fs::path& refused_at) {
  if (found) return std::move(*found);
  return std::unexpected(access_error(found.error().code == 0 ? refused_at : dir, found.error()));
}

// A link at a project directory's place, which the user may have made;
// `.index.d` is the program's alone.
bool is_project_link(const fs::path& dir) {
  struct stat info {};
  return dir.filename() != k_index_dir_name && ::lstat(dir.c_str(), &info) == 0 &&
         S_ISLNK(info.st_mode);
}

}  // namespace

std::expected<PrivateDir, OsError> make_store_dir(const fs::path& store) {
  return open_state_directory(store, UserDir{store, k_history_role});
}

std::expected<Fd, OsError> open_store_append(const PrivateDir& dir, std::string_view name) {
  for (int attempt = 0; attempt < k_create_attempts; ++attempt) {
    RecordOpen opened = dir.open_record(name, O_RDWR | O_APPEND);
    if (opened.state == RecordState::present) return std::move(opened.fd);
    if (opened.state == RecordState::damaged) {
      return std::unexpected(OsError{0, "cannot append to `" +
                                            support::path_text(dir.path() / name) +
                                            "`: " + unusable_reason(dir, name)});
    }
    // O_EXCL: when another run creates it first, append to theirs.
    auto created = dir.open_private_file(name, O_RDWR | O_APPEND | O_EXCL);
    if (created || created.error().code != EEXIST) return created;
  }
  return std::unexpected(OsError{EEXIST, "open"});
}

domain::Result<std::optional<PrivateDir>> open_store_dir(const fs::path& store) {
  // The user named it: what stands there is not passed over but told.
  auto opened = find_state_directory(store, UserDir{store, k_history_role});
  if (opened) return std::move(*opened);
  return std::unexpected(access_error(store, opened.error()));
}

std::expected<std::optional<PrivateDir>, OsError> find_store_subdir(const fs::path& dir) {
  // A refusal's fix settles the whole store at once.
  std::expected<PrivateDir, OsError> opened =
      PrivateDir::open(dir, role_of(dir), dir.parent_path());
  if (!opened && is_project_link(dir)) {
    // The user moved the project's sessions elsewhere and left a link: it
    // is reached from the store, as the writers reach it, by the store's
    // rule for a link of the user's.
    const fs::path store = dir.parent_path();
    TRY_ASSIGN(const std::optional<PrivateDir> store_dir,
               find_state_directory(store, UserDir{store, k_history_role}));
    if (!store_dir) return std::nullopt;
    return store_dir->open_subdir(dir.filename().native(), NameOwner::user);
  }
  return settle_dir_open(std::move(opened), dir);
}

domain::Result<std::optional<PrivateDir>> open_store_subdir(const fs::path& dir) {
  return reader_dir(find_store_subdir(dir), dir, dir.parent_path());
}

std::optional<Fd> open_store_record(const PrivateDir& dir, std::string_view name) {
  RecordOpen opened = dir.open_record(name, O_RDONLY);
  if (opened.state == RecordState::present) return std::move(opened.fd);
  if (opened.state == RecordState::damaged) {
    warn_passed_over(dir.path() / name, unusable_reason(dir, name));
  }
  return std::nullopt;
}

domain::Result<std::optional<Fd>> open_store_file(const fs::path& file) {
  domain::Result<std::optional<PrivateDir>> dir = open_store_subdir(file.parent_path());
  if (!dir) return std::unexpected(std::move(dir).error());
  if (!*dir) return std::nullopt;
  return open_store_record(**dir, file.filename().native());
}

domain::Result<std::optional<Fd>> open_store_root_file(const fs::path& file) {
  domain::Result<std::optional<PrivateDir>> dir = open_store_dir(file.parent_path());
  if (!dir) return std::unexpected(std::move(dir).error());
  if (!*dir) return std::nullopt;
  return open_store_record(**dir, file.filename().native());
}

domain::Result<bool> store_file_present(const fs::path& file) {
  domain::Result<std::optional<Fd>> opened = open_store_file(file);
  if (!opened) return std::unexpected(std::move(opened).error());
  return opened->has_value();
}

std::string unusable_reason(const PrivateDir& dir, std::string_view name) {
  struct stat info {};
  if (::fstatat(dir.fd(), std::string(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return "it could not be looked at: " + SystemError::from_errno(errno).text();
  }
  if (!S_ISREG(info.st_mode)) return "it is " + std::string(support::file_kind(info.st_mode));
  if (info.st_uid != ::geteuid()) {
    return "it belongs to uid " + std::to_string(info.st_uid) + ", not to this user (uid " +
           std::to_string(::geteuid()) + ")";
  }
  if (info.st_nlink != 1) return "it has " + std::to_string(info.st_nlink) + " hard links";
  return "it could not be opened";
}

void warn_passed_over(const fs::path& path, std::string_view reason) {
  static std::mutex lock;
  static std::set<std::string> warned;
  const std::string text = support::path_text(path);
  {
    const std::lock_guard guard(lock);
    if (!warned.insert(text).second) return;
  }
  write_warning("passing over `" + text + "` in the history store: " + std::string(reason));
}

}  // namespace tallyforge::io
