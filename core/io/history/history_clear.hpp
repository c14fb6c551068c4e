// Deleting recorded sessions (`history clear`): the session files of one
// project directory of the store, or of all of them, listed (plan_clear, a
// dry run that only reads) or removed (clear_sessions).
//
// Only session files go: index segments, legacy flat indexes, pointer files
// and any other file stay, so index entries of removed sessions remain and
// the readers pass over their missing files. A project directory left with
// no session file is removed when it is empty; one that still holds another
// file (a user's notes) stays, silently.
//
// Both return the display texts of the files concerned, sorted by bytes. A
// store that does not exist gives the empty list. Failures are HistoryAccess
// naming the directory or file; a removal that fails stops the clear, and
// files removed before it stay removed. Nothing is locked: a run appending
// to a file being removed loses its lines with it. Thread-safe (no state).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/domain/errors.hpp"

namespace tallyforge::io {

// The session files the project (none: every project) would lose.
domain::Result<std::vector<std::string>> plan_clear(const std::filesystem::path& store,
                                                    const std::optional<std::string>& project_slug);

// Removes them, then each project directory they leave empty.
domain::Result<std::vector<std::string>> clear_sessions(
    const std::filesystem::path& store, const std::optional<std::string>& project_slug);

}  // namespace tallyforge::io
