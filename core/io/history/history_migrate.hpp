// Rewriting legacy whole-record lines (`history migrate`): every session
// file of the store is read and replaced by a copy in which each legacy
// line that converts (core/domain/history/history_legacy.hpp) has become
// its event lines and its run line; current lines and lines that do not
// convert are kept byte for byte, blank lines dropped, "\r\n" made "\n".
// Index segments and legacy flat indexes are neither read nor written: the
// converted runs reach the dated index through `history reindex`.
//
// Each file is replaced by one rename, under an exclusive flock that the
// store's appenders respect (history_files.hpp), so no line a running `run`
// appends is lost and readers see the old file or the new one whole.
//
// Failure: HistoryAccess naming the directory or session file (a file that
// cannot be read, is not UTF-8, or whose copy cannot be created, written,
// synced or renamed; the copy is removed then). Files handled before the
// failure stay migrated. A store that does not exist gives an empty report.
// Prints nothing. Thread-safe (no state); the file lock serializes
// concurrent migrations of one file.
#pragma once

#include <filesystem>
#include <string>

#include "core/domain/errors.hpp"
#include "core/domain/history/history_migrate_report.hpp"

namespace tallyforge::io {

// "<file>.<pid>.tallyforge.tmp": the copy written beside a session file.
std::filesystem::path migration_temp_path(const std::filesystem::path& session_file);

domain::Result<domain::MigrateReport> migrate_store(const std::filesystem::path& store);

}  // namespace tallyforge::io
