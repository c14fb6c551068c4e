// Which sessions were active in a window of UTC days: query_sessions reads
// the dated index segments of the store (and, for the whole history, the two
// legacy flat indexes), groups their entries by session and returns one
// SessionRow per session, newest first. `history list` prints the rows;
// `history show` resolves a session name and `--last` against them.
//
// Only reads: nothing is written, locked or repaired, and runs may append
// to the same files meanwhile (a line without its "\n" is not read yet).
// Unparsable lines, entries of other projects, missing segments and session
// files that are gone are passed over in silence. Failures: listing
// .index.d, opening or reading an index file (HistoryAccess for that file),
// a legacy entry naming a path inside .index.d (its refusal), and reading
// the session file at a run entry's locator; no rows come back then.
//
// Thread-safe: every call keeps its state to itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/domain/errors.hpp"
#include "core/domain/history/history_sessions.hpp"

namespace tallyforge::io {

// The sessions of `project_slug` (none: every project) in the window, as of
// today by the wall clock.
domain::Result<std::vector<domain::SessionRow>> query_sessions(
    const std::filesystem::path& store, const std::optional<std::string>& project_slug,
    const domain::HistoryWindow& window);

// The same as of a given day.
domain::Result<std::vector<domain::SessionRow>> query_sessions(
    const std::filesystem::path& store, const std::optional<std::string>& project_slug,
    const domain::HistoryWindow& window, domain::UtcDate today);

// Today by the wall clock, as the store counts days.
domain::UtcDate utc_today();

}  // namespace tallyforge::io
