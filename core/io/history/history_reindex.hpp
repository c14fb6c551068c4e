// reindex_store: makes the dated index segments of a history store hold an
// entry for every run line and event line of its session files, appending
// only what each segment lacks, with memory bounded whatever the store's
// size. Behind `tallyforge history reindex`.
//
// Segments are only ever appended to, whole lines at a time (after a "\n"
// that repairs a cut-short last line), so running it again over unchanged
// session files appends nothing. Work files live in a private scratch
// directory under the temp root ($TMPDIR, else /tmp; see scratch_dir.hpp),
// removed on every return.
//
// Failure: list_project_dirs's error, or HistoryAccess "could not access
// history under `{path}`: {error}" naming the temp root (scratch directory
// or spill files), the scratch directory (sorting), a segment input, or the
// segment being appended to. Session files and project directories that
// cannot be read are not errors: the report lists them with their error,
// including what stands at a session file's name and is no regular file of
// the user's with one link (a directory, a FIFO, a link), and nothing about
// them goes to standard error. A store that does
// not exist gives an empty report. Runs on the calling thread; concurrent
// `run` appends are not locked out (an entry appended by a run between the
// read of its segment and the append here can end up twice).
#pragma once

#include <filesystem>

#include "core/domain/errors.hpp"
#include "core/domain/history/reindex_report.hpp"
#include "core/io/history/history_readers.hpp"

namespace tallyforge::io {

domain::Result<domain::ReindexReport> reindex_store(
    const std::filesystem::path& store, UnmigratedWarning& warning = process_unmigrated_warning());

}  // namespace tallyforge::io
