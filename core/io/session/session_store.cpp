#include "core/io/session/session_store.hpp"

#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <random>

#include "core/io/state_dir.hpp"
#include "core/io/wall_clock.hpp"
#include "core/support/try.hpp"

namespace tallyforge::io {
namespace {

namespace fs = std::filesystem;

// The record's temporary sibling is `<record>.<pid>.<suffix>.tmp`, the
// suffix eight hex digits; a process id has at most ten digits.
constexpr std::size_t k_suffix_digits = 8;
// How many files of one kind are kept aside for one session before the
// rename fails rather than look further.
constexpr int k_kept_aside_limit = 100;
constexpr std::size_t k_temporary_name_extra = std::string_view(".").size() + 10 +
                                               std::string_view(".").size() + k_suffix_digits +
                                               std::string_view(".tmp").size();

// Eight hex digits that no other writer of this process or any other is
// likely to pick.
std::string random_suffix() {
  static thread_local std::mt19937 generator{std::random_device{}()};
  char text[9];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(generator()));
  static_assert(sizeof text == k_suffix_digits + 1);
  return text;
}

// The two names below the sessions directory: the project's directory and
// the record's file.
std::string project_dir_name(const fs::path& path) { return path.parent_path().filename(); }
std::string record_name(const fs::path& path) { return path.filename(); }

// A `--session-dir` is the user's: taken as they left it, refused by name.
UserDir named(const fs::path& sessions_dir) { return UserDir{sessions_dir, k_session_role}; }

}  // namespace

std::size_t max_session_slug_bytes() noexcept {
  return NAME_MAX - std::string_view(".json").size() - k_temporary_name_extra;
}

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

std::expected<SessionFileRead, support::OsError> read_session_file(const fs::path& sessions_dir,
                                                                   const fs::path& path) {
  TRY_ASSIGN(const std::optional<PrivateDir> store,
             find_state_directory(sessions_dir, named(sessions_dir)));
  if (!store) return SessionFileRead{};
  TRY_ASSIGN(const std::optional<PrivateDir> project,
             store->open_subdir(project_dir_name(path), NameOwner::user));
  if (!project) return SessionFileRead{};
  // read_record never opens a FIFO, so one planted at the record's place
  // cannot hang the run.
  const RecordRead read = project->read_record(record_name(path));
  if (read.state != RecordState::present) return SessionFileRead{read.state, false, std::nullopt};
  std::optional<domain::SessionRecord> record = domain::parse_session_record(read.text);
  if (!record) return SessionFileRead{RecordState::damaged, true, std::nullopt};
  return SessionFileRead{read.state, false, std::move(record)};
}

std::expected<fs::path, support::OsError> keep_session_file_aside(const fs::path& sessions_dir,
                                                                  const fs::path& path,
                                                                  std::string_view suffix) {
  const std::string name = record_name(path);
  std::string kept = name + std::string(suffix);
  TRY_ASSIGN(const std::optional<PrivateDir> store,
             find_state_directory(sessions_dir, named(sessions_dir)));
  if (!store) return path.parent_path() / kept;
  TRY_ASSIGN(const std::optional<PrivateDir> project,
             store->open_subdir(project_dir_name(path), NameOwner::user));
  if (!project) return path.parent_path() / kept;
  // A file kept aside before stays: this one takes the next free number.
  for (int taken = 0;; ++taken) {
    if (taken > 0) kept = name + std::string(suffix) + "." + std::to_string(taken);
    if (::renameat2(project->fd(), name.c_str(), project->fd(), kept.c_str(), RENAME_NOREPLACE) ==
            0 ||
        errno == ENOENT) {
      return path.parent_path() / kept;
    }
    if (errno != EEXIST || taken >= k_kept_aside_limit) {
      return std::unexpected(support::OsError::from_errno("rename"));
    }
  }
}

std::expected<void, support::OsError> prepare_session_store(const fs::path& sessions_dir) {
  TRY(open_state_directory(sessions_dir, named(sessions_dir)));
  return {};
}

std::expected<void, support::OsError> write_session_file(
    const fs::path& sessions_dir, const fs::path& path, std::string_view project_dir,
    std::string_view harness, std::string_view session_name, std::string_view token,
    const domain::SessionRecord* existing) {
  const domain::SessionRecord record = domain::make_session_record(
      project_dir, harness, session_name, token, existing, unix_now_seconds());
  TRY_ASSIGN(const PrivateDir store, open_state_directory(sessions_dir, named(sessions_dir)));
  // The project's directory may be the user's link: followed, never removed.
  TRY_ASSIGN(const PrivateDir project, store.make_subdir(project_dir_name(path), NameOwner::user));
  const std::string name = record_name(path);
  const std::string temporary =
      name + "." + std::to_string(::getpid()) + "." + random_suffix() + ".tmp";
  // The record is the user's handle on a conversation: the rename must
  // survive a crash.
  return project.replace_record(name, temporary, domain::render_session_record(record), true);
}

}  // namespace tallyforge::io
