// The named-sessions store on disk: one JSON record per project and session
// name, at `<sessions dir>/<project slug>/<session slug>.json`, where the
// sessions directory is `--session-dir` as given, else
// <state>/tallyforge/sessions (state_dir.hpp).
//
// read_session_file never reports an error: a missing, unreadable, damaged
// or foreign file is no record. write_session_file creates the directories
// (the state root private, 0700) and replaces the record whole: the bytes go
// to a temporary sibling of a name no other writer can pick
// (`<session slug>.json.<pid>.<8 hex digits>.tmp`, created exclusively,
// never through a link, mode 0600) and are renamed over the record, so a
// reader sees the old record or the new one. There is no lock: of two
// writers, the last rename wins. Every failure removes the temporary file.
//
// Thread-safe; processes may write the same record at once.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/domain/session/session_record.hpp"
#include "core/support/os_error.hpp"

namespace tallyforge::io {

// `explicit_dir` when given and not empty, else <state root>/sessions; none
// without a state directory. Nothing is created.
std::optional<std::filesystem::path> sessions_dir(
    const std::optional<std::filesystem::path>& explicit_dir);

std::filesystem::path session_file_path(const std::filesystem::path& sessions_dir,
                                        std::string_view project_dir,
                                        std::string_view session_name);

std::optional<domain::SessionRecord> read_session_file(const std::filesystem::path& path);

// Stores the record for `token` (make_session_record at the current time).
std::expected<void, support::OsError> write_session_file(
    const std::filesystem::path& path, std::string_view project_dir, std::string_view harness,
    std::string_view session_name, std::string_view token, const domain::SessionRecord* existing);

}  // namespace tallyforge::io
