// The server pool's directories (`servers/`, an entry, its "leases" and
// "sock") and the record files inside them, reached through directory
// descriptors.
//
// A pool directory must be this user's own and closed to writes by group
// and others: anyone else who could write there could have planted links
// or special files for us to follow. Such a directory is refused with an
// error naming it and what is wrong, before anything in it is read or
// removed. One of ours that is merely wider for reading or search is made
// 0700 through its descriptor.
//
// Inside a directory every name is reached with the *at calls on its
// descriptor and never followed: a link, a FIFO or a device where a record
// or a subdirectory should be is removed as a name (a record of the wrong
// kind is never opened); files are created 0600 with O_NOFOLLOW and
// narrowed to 0600 through their descriptor; a record larger than
// k_record_limit is damaged, so a read is always bounded.
//
// Failure: OsError values, the system's error of the step that failed or,
// without a number, a refusal that names the directory. Reads never fail:
// they tell a missing record from a damaged one.
//
// Thread-safe: a PrivateDir is only read after it is made. Callers serialize
// changes to one entry with the entry's lock.
#pragma once

#include <cstddef>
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

class PrivateDir {
 public:
  // The directory at `path`, its final link followed (its place is the
  // user's choice), created 0700 with its missing parents when absent.
  // `role` names it in a refusal ("pool" gives "refusing the pool
  // directory ..."), and its subdirectories inherit it.
  static std::expected<PrivateDir, support::OsError> make_root(const std::filesystem::path& path,
                                                               std::string_view role);
  // The existing directory at `path`, its last component not followed.
  static std::expected<PrivateDir, support::OsError> open(const std::filesystem::path& path,
                                                          std::string_view role);
  // A directory the user named for the program's files (a `--history-dir`
  // outside the state root), its final link followed, created like
  // make_root when missing. One that exists is taken as it is, its mode
  // untouched (it is the user's), when it is the user's own and closed to
  // others' writes, or when it is sticky like /tmp: there others may add
  // names but cannot move or remove ours, and what the program makes inside
  // is checked on its own. Anything else is refused as make_root refuses.
  // `create` false: a missing directory is the error ENOENT.
  static std::expected<PrivateDir, support::OsError> open_user_root(
      const std::filesystem::path& path, std::string_view role, bool create);

  // The subdirectory `name`, made 0700 when missing; whatever else stands
  // at the name (a link, a file) is removed and the directory made.
  std::expected<PrivateDir, support::OsError> make_subdir(std::string_view name) const;
  // The subdirectory `name` when it is one; none when it is missing, or
  // when something else stood at the name (now removed).
  std::expected<std::optional<PrivateDir>, support::OsError> open_subdir(
      std::string_view name) const;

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
  PrivateDir(support::Fd fd, std::filesystem::path path, std::string role)
      : m_fd(std::move(fd)), m_path(std::move(path)), m_role(std::move(role)) {}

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
  std::string m_role;
};

}  // namespace tallyforge::io
