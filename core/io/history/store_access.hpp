// How the history store's directories and files are reached, by the `run`
// that writes them and by every `history` command that reads them.
//
// The store directory is the user's choice (`--history-dir`, `history_dir`,
// TALLYFORGE_HISTORY_DIR) or the default under the state root. The default,
// and any choice inside the state root, is a state directory
// (open_state_directory: made private and checked on the way down, a
// `history` link of the user's followed). A directory named elsewhere is
// taken as the user left it, its mode never changed, when it passes the same
// rule: their own and closed to others' writes (a shared sticky directory
// such as /tmp is refused; the history directory's own owner-private group
// is fine).
// Every directory of the store below it (`.index.d`, the project
// directories) is the program's own and gets PrivateDir's rule: a directory
// of another user, or one group or others may write to, is refused with its
// path; what the program makes is 0700. A project directory may also be a
// link the user left after moving it: writers and readers alike follow it
// when it passes the rule for the user's links (PrivateDir, NameOwner::user;
// the target keeps its mode) and refuse it naming it otherwise; it is never
// removed.
//
// Files are reached through their directory's descriptor, never following a
// link and never blocking on a FIFO (PrivateDir::open_record), and must be
// regular files of this user's with a single link.
// - Writers append to such a file or create it (0600, exclusively, so two
//   runs creating the day's segment at once both append to the one file);
//   anything else at the name is an error naming it ("cannot append to
//   `{path}`: it is a FIFO"), and is left in place.
// - Readers pass over anything else, as if it were missing, with one warning
//   per path and process: "passing over `{path}` in the history store: it
//   is a FIFO". A directory of the store that is no directory (nor a
//   project's link) is passed over the same way; one that is refused is the
//   reader's error (HistoryAccess at the directory holding it).
//
// Descriptors come back open for streaming: a history file has no size cap.
// Thread-safe; the warnings' memory of the paths they named is locked.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/domain/errors.hpp"
#include "core/io/private_dir.hpp"
#include "core/support/fs.hpp"
#include "core/support/os_error.hpp"

namespace tallyforge::io {

// How refusals name a directory of a store outside the state root.
inline constexpr std::string_view k_history_role = "history";

// ---- writers ------------------------------------------------------------------

// The store directory, made with its missing parents when absent.
std::expected<PrivateDir, support::OsError> make_store_dir(const std::filesystem::path& store);

// The file `name` of `dir` open for reading and appending, created 0600 when
// missing; another kind of file there fails with "cannot append to
// `{path}`: {why}".
std::expected<support::Fd, support::OsError> open_store_append(const PrivateDir& dir,
                                                               std::string_view name);

// ---- readers ------------------------------------------------------------------

// The existing store directory; none when it does not exist.
domain::Result<std::optional<PrivateDir>> open_store_dir(const std::filesystem::path& store);

// The directory of the store at `dir` (.index.d, a project directory), its
// last component not followed unless it is a project's link of the user's;
// none when it does not exist or is passed over. A refusal is HistoryAccess at the directory above
// it, the store.
domain::Result<std::optional<PrivateDir>> open_store_subdir(const std::filesystem::path& dir);
// The same with the system's error, a refusal being the OsError without a
// number that names the directory.
std::expected<std::optional<PrivateDir>, support::OsError> find_store_subdir(
    const std::filesystem::path& dir);

// The file `name` of `dir` open for reading; none when missing or passed
// over.
std::optional<support::Fd> open_store_record(const PrivateDir& dir, std::string_view name);

// The file at `file` open for reading, its directory opened as
// open_store_subdir does (open_store_root_file: as open_store_dir does, for
// the files directly in the store); none when either is missing or passed
// over.
domain::Result<std::optional<support::Fd>> open_store_file(const std::filesystem::path& file);
domain::Result<std::optional<support::Fd>> open_store_root_file(const std::filesystem::path& file);

// Whether open_store_file finds the file.
domain::Result<bool> store_file_present(const std::filesystem::path& file);

// What stands at `name` in `dir` instead of a usable file: "it is a FIFO",
// "it is a symbolic link", "it belongs to uid N, not to this user (uid M)",
// "it has N hard links".
std::string unusable_reason(const PrivateDir& dir, std::string_view name);

// The reader's warning, once per path in a process.
void warn_passed_over(const std::filesystem::path& path, std::string_view reason);

}  // namespace tallyforge::io
