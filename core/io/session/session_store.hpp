// The named-sessions store on disk: one JSON record per project and session
// name, at `<sessions dir>/<project slug>/<session slug>.json`, where the
// sessions directory is `--session-dir` as given, else
// <state>/tallyforge/sessions (state_dir.hpp).
//
// A record hands a token to the harness's resume option, so the store is
// reached only through checked directories (core/io/private_dir): under the
// state root, the root and every directory down to the project's are the
// user's own and closed to others' writes (open_state_directory), a
// `sessions` link of the user's followed; a `--session-dir` elsewhere is the
// user's choice, checked by the same rule but its mode never changed. The
// project's directory below either may be the user's link (a store moved to
// another disk): it is followed when it passes the same rule, and never
// removed. A directory that fails the check is refused, naming it (a
// `--session-dir` as "the session directory"). The record itself is read
// only when it is a regular file of the user's with a single link, never
// through a link, and within the record cap.
//
// A file that cannot be resumed is not for the next write to replace: the
// run first renames it aside (keep_session_file_aside), so the token in it
// survives for the user.
//
// read_session_file makes nothing. prepare_session_store makes the sessions
// directory before a run, so a store that could never be written is refused
// then, not after the conversation. write_session_file makes the directories
// (0700) and replaces the record whole: the bytes go to a temporary sibling
// of a name no other writer can pick (`<session slug>.json.<pid>.<8 hex
// digits>.tmp`, created exclusively, never through a link, mode 0600),
// reach the disk and are renamed over the record, so a reader sees the old
// record or the new one, and whatever stood at the record's name since the
// run set it aside (a link, a FIFO) is replaced, never followed. There is no lock: of two writers,
// the last rename wins. Every failure removes the temporary file.
//
// Failure: OsError values, the system's error of the step that failed or,
// without a number, a refused directory's text.
//
// Thread-safe; processes may write the same record at once.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/domain/session/session_record.hpp"
#include "core/io/private_dir.hpp"
#include "core/io/state_dir.hpp"
#include "core/support/os_error.hpp"

namespace tallyforge::io {

// How refusals name a `--session-dir` outside the state root.
inline constexpr std::string_view k_session_role = "session";

// `explicit_dir` when given and not empty, else <state root>/sessions; none
// without a state directory. Nothing is created.
std::optional<std::filesystem::path> sessions_dir(
    const std::optional<std::filesystem::path>& explicit_dir);

std::filesystem::path session_file_path(const std::filesystem::path& sessions_dir,
                                        std::string_view project_dir,
                                        std::string_view session_name);

// The longest session slug whose record the store can write: the record's
// temporary sibling, the longest name the store makes, must still fit in a
// file name (NAME_MAX bytes) whatever the writer's process id.
std::size_t max_session_slug_bytes() noexcept;

struct SessionFileRead {
  // absent: no file, or a directory on the way is missing; damaged: no
  // regular file of the user's with one link, larger than the cap, or
  // (`holds_no_record`) a usable file whose content is no record.
  RecordState state = RecordState::absent;
  bool holds_no_record = false;
  // The record, when the file is present and holds one.
  std::optional<domain::SessionRecord> record;
};

// The record at `path` (session_file_path of `sessions_dir`). Fails only
// when a directory on the way is refused or cannot be opened.
std::expected<SessionFileRead, support::OsError> read_session_file(
    const std::filesystem::path& sessions_dir, const std::filesystem::path& path);

// Renames what stands at `path` (session_file_path of `sessions_dir`), not
// following it, to its name plus `suffix` (plus ".1", ".2", ... when an
// older file kept aside has that name): a damaged record, or another
// project's, is set aside rather than replaced by the next write. Returns
// the path it was kept as; nothing there is success. Fails when a directory
// on the way is refused or the rename fails.
std::expected<std::filesystem::path, support::OsError> keep_session_file_aside(
    const std::filesystem::path& sessions_dir, const std::filesystem::path& path,
    std::string_view suffix);

// Makes (or checks) the sessions directory as write_session_file does.
std::expected<void, support::OsError> prepare_session_store(
    const std::filesystem::path& sessions_dir);

// Stores the record for `token` (make_session_record at the current time)
// at `path` (session_file_path of `sessions_dir`).
std::expected<void, support::OsError> write_session_file(
    const std::filesystem::path& sessions_dir, const std::filesystem::path& path,
    std::string_view project_dir, std::string_view harness, std::string_view session_name,
    std::string_view token, const domain::SessionRecord* existing);

}  // namespace tallyforge::io
