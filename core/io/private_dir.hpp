// The directories of the program's own state (the state root and what lies
// below it: sessions, history, the server pool, mock-runs records, the model
// catalog, control sockets) and the directories the user names for it
// (`--history-dir`, `--session-dir`), with the record files inside them,
// reached through directory descriptors. One rule serves them all.
//
// A directory must be this user's own and closed to writes by anyone else
// (write_access): others' write bit is never accepted, the group's only when
// the group is the owner's private group (a group whose only member is the
// owner, as umask 002 systems make; the configuration files' rule), and an
// access list that lets another user or a group write counts as others'.
// Anyone else who could write there could have planted links or special
// files for us to follow. Such a directory is refused naming it, what is
// wrong and the fix, before anything in it is read: one recursive command
// (`chmod -R go-w TOP`) naming the top of the tree it lies in, the state
// root, a store the user named or linked, or another root, so a tree an
// earlier version made under a wide umask is settled at once. Another
// user's directory is refused naming its owner, and where the walk starts
// or passes, with advice: in this user's own directory, to move it away;
// for root in that user's (root with another user's HOME), to run as that
// user. A directory the program made at its own place is narrowed to 0700
// when wider; one the user named, or reached through the user's link,
// keeps its mode. A shared sticky directory (/tmp) is refused too: others
// may add names to it.
//
// A root is walked one name at a time from "/" (or the working directory),
// each directory on the way opened with search permission alone (O_PATH),
// so a home below a directory this user may only traverse is reached;
// where the system refuses a step, the error names the directory and the
// change that would let the user pass. A link on the way is followed only
// when it is this user's or root's and, in a directory others may write
// to, only as the kernel's protected-links rule allows (sticky, and the
// link the follower's or the directory owner's); ".." goes where the kernel
// takes it. What is missing is made 0700, but never inside a directory
// another user owns (root's excepted). The state root's walk also refuses a
// state home others may write to unless it is sticky: they could swap the
// root under a run. A directory the program keeps is opened for reading at
// the end, after its owner is checked.
//
// Inside a directory every name is reached with the *at calls on its
// descriptor. A name the user may point elsewhere (NameOwner::user: the
// state root's stores, a project's directory in the history and session
// stores) is followed when it is a link passing the same rule;
// at the program's own names (NameOwner::program) a writer removes a link,
// a FIFO or a device where a subdirectory should be and makes the
// directory, a reader treats them as missing. A regular file where a
// directory belongs is never removed: it is refused, naming it. A record of
// the wrong kind is never opened; files are created 0600 with O_NOFOLLOW
// and narrowed to 0600 through their descriptor; a record larger than
// k_record_limit is damaged, so a read is always bounded.
//
// Failure: OsError values, the system's error of the step that failed or,
// without a number, a refusal that names the directory. Reads never fail:
// they tell a missing record from a damaged one.
//
// Thread-safe: a PrivateDir is only read after it is made. Callers serialize
// changes to one entry with the entry's lock.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/fs.hpp"
#include "core/support/os_error.hpp"

namespace tallyforge::io {

// The largest record read_record reads by default. Records are a few
// hundred bytes; the cap only keeps a planted file from being read without
// end.
inline constexpr std::size_t k_record_limit = 64 * 1024;

enum class RecordState { absent, damaged, present };

struct RecordRead {
  RecordState state = RecordState::absent;
  std::string text;  // the content when present
};

// An existing record opened for use: `fd` is valid only when present.
struct RecordOpen {
  RecordState state = RecordState::absent;
  support::Fd fd;
};

// Who decides what stands at a subdirectory's name.
enum class NameOwner : std::uint8_t {
  // The program alone: a link or a special file there is not followed.
  program,
  // The user may have made it a link (moved a store to another disk): the
  // link is followed when it passes the rule, and its target keeps its mode.
  user,
};

// What the directory holding a root must be.
enum class RootHolder : std::uint8_t {
  any,
  // The state home: closed to others' writes, or sticky.
  state_home,
};

class PrivateDir {
 public:
  // The program's directory at `path`, walked and checked as the module
  // comment says (its links followed when they pass), created 0700 with its
  // missing parents when absent. `role` names it in a refusal ("pool" gives
  // "refusing the pool directory ..."), and its subdirectories inherit it.
  static std::expected<PrivateDir, support::OsError> make_root(const std::filesystem::path& path,
                                                               std::string_view role,
                                                               RootHolder holder = RootHolder::any);
  // make_root for a reader: nothing is made, a missing directory is ENOENT.
  static std::expected<PrivateDir, support::OsError> find_root(const std::filesystem::path& path,
                                                               std::string_view role,
                                                               RootHolder holder = RootHolder::any);
  // The existing directory at `path`, its last component not followed.
  // `top`: the top of the tree it lies in, which a refusal's fix names (by
  // default the directory itself).
  static std::expected<PrivateDir, support::OsError> open(const std::filesystem::path& path,
                                                          std::string_view role,
                                                          const std::filesystem::path& top = {});
  // A directory the user named for the program's files (`--history-dir`,
  // `--session-dir`), walked like make_root and created like it when
  // missing and `create` (else ENOENT). One that exists is taken with its
  // mode untouched (it is the user's) when it passes the rule.
  static std::expected<PrivateDir, support::OsError> open_user_root(
      const std::filesystem::path& path, std::string_view role, bool create);

  // The subdirectory `name`, made 0700 when missing. What else stands at
  // the name is settled as NameOwner `owner` says: a followed link gives
  // its target, a removed name is made a directory, a regular file is
  // refused.
  std::expected<PrivateDir, support::OsError> make_subdir(
      std::string_view name, NameOwner owner = NameOwner::program) const;
  // The subdirectory `name` when it is one (or a followed link to one);
  // none when it is missing or something of the program's kind stands
  // there, which is left as it is. Never removes anything.
  std::expected<std::optional<PrivateDir>, support::OsError> open_subdir(
      std::string_view name, NameOwner owner = NameOwner::program) const;

  const std::filesystem::path& path() const noexcept { return m_path; }
  int fd() const noexcept { return m_fd.get(); }

  // A record: absent when nothing is at the name, damaged when it is no
  // regular file of this user's with one link, cannot be read or is larger
  // than `limit`.
  RecordRead read_record(std::string_view name, std::size_t limit = k_record_limit) const;
  // Opens the existing record `name` with `flags` (O_RDONLY, or O_WRONLY |
  // O_APPEND to add to it; never creating), non-blocking and not following
  // a link; damaged, with no descriptor, on the terms of read_record
  // (without its size cap), which the caller enforces as it reads.
  RecordOpen open_record(std::string_view name, int flags) const;
  // The content of a record opened with open_record (read from where the
  // descriptor stands), present or, when larger than `limit` or unreadable,
  // damaged: read_record for a caller that must lock or check the file
  // before it reads it.
  static RecordRead read_opened_record(const support::Fd& fd, std::size_t limit = k_record_limit);
  // Opens (creating, 0600) the regular file `name` with `flags` (O_RDWR,
  // O_WRONLY, O_APPEND...), removing anything else at the name first.
  std::expected<support::Fd, support::OsError> open_private_file(std::string_view name,
                                                                 int flags) const;
  // Writes `text` as the whole of the file `name`, in place.
  std::expected<void, support::OsError> write_record(std::string_view name,
                                                     std::string_view text) const;
  // Replaces `name` whole with `text`, written first to the new file
  // `temporary` and renamed over it. `durable`: the text reaches the disk
  // before the rename, and the rename before the return.
  std::expected<void, support::OsError> replace_record(std::string_view name,
                                                       std::string_view temporary,
                                                       std::string_view text,
                                                       bool durable = false) const;
  // replace_record for a record its writer holds an exclusive flock on: the
  // new file is locked and synced before it takes the name, and its
  // descriptor, which holds the lock, is returned. A reader that takes the
  // lock to learn whether the writer lives never finds the name unlocked
  // while it does.
  std::expected<support::Fd, support::OsError> replace_locked_record(std::string_view name,
                                                                     std::string_view temporary,
                                                                     std::string_view text) const;
  // Removes the name (a link as a link, an empty directory too); failures
  // are ignored.
  void remove(std::string_view name) const noexcept;
  // The names in the directory, "." and ".." left out; none when it cannot
  // be listed.
  std::vector<std::string> names() const;
  // True when `name` is a directory itself (not a link to one).
  bool has_subdir(std::string_view name) const;

 private:
  PrivateDir(support::Fd fd, std::filesystem::path path, std::filesystem::path top,
             std::string role)
      : m_fd(std::move(fd)),
        m_path(std::move(path)),
        m_top(std::move(top)),
        m_role(std::move(role)) {}

  // make_root, find_root and open_user_root (`users`: the mode is kept).
  static std::expected<PrivateDir, support::OsError> reach_root(const std::filesystem::path& path,
                                                                std::string_view role, bool create,
                                                                bool users, RootHolder holder);
  // The subdirectory `name`, found at `way` (its O_PATH descriptor), checked
  // and opened.
  std::expected<PrivateDir, support::OsError> subdir(const support::Fd& way,
                                                     std::string_view name) const;
  // What stands at `name`, which is no directory: the target of a link
  // the user may have made there, or none (`remove`: a link or special
  // file of the program's name removed first), or a refusal.
  std::expected<std::optional<PrivateDir>, support::OsError> settle_name(const std::string& name,
                                                                         NameOwner owner,
                                                                         bool remove) const;
  // The directory the link `name` (whose status is `link`) leads to.
  std::expected<std::optional<PrivateDir>, support::OsError> follow_link(
      const std::string& name, const struct stat& link) const;

  // The new file `temporary` holding `text`, its descriptor still open;
  // with `lock` it is flock'ed (exclusive) before the text is written and
  // synced after.
  std::expected<support::Fd, support::OsError> write_temporary(std::string_view temporary,
                                                               std::string_view text,
                                                               bool lock) const;
  // Renames `temporary` over `name`; the temporary is removed on failure.
  std::expected<void, support::OsError> rename_temporary(std::string_view temporary,
                                                         std::string_view name) const;

  support::Fd m_fd;
  std::filesystem::path m_path;
  // The top of the tree this directory lies in, which the fix of a
  // refusal below it names.
  std::filesystem::path m_top;
  std::string m_role;
};

}  // namespace tallyforge::io
