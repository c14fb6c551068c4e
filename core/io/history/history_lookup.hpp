// Looking up what `history show` prints: one run by its history id, the
// session file of a session id, and the records of a session file.
//
//   find_record_by_history_id   the run through the runs segment of its
//                               id's day (its version 7 time); under
//                               --all-time through every runs segment,
//                               newest day first, then .index.jsonl
//   find_session_by_id          <store>/<slug>/<id>.jsonl, or without a
//                               slug the session named by the segments of
//                               the id's own day
//   open_session_file           a session file, open to be read whole
//   read_session_entries        its finished runs with their events, each
//                               handed on as its run line is read, then the
//                               events of runs without a run line
//   read_session_runs           the finished runs only, as a list
//
// Session files are read line by line (read_session_lines). The memory of
// read_session_entries is one run and the events still waiting for their
// run line, whatever the file's size; read_session_runs holds what it
// returns; a run looked up by its id keeps nothing of the file's other runs.
// A missing segment or legacy index is passed over, and so is a missing
// session file a run is looked up in; a session file read whole must be
// there (HistoryAccess, "No such file or directory", when it is missing or
// passed over). Any other failed access is HistoryAccess for that file, and
// a session line read that is not UTF-8 is one too (read_session_entries
// has then handed on the entries before it). A history id found nowhere is
// HistoryRecordNotFound. Only reads; thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/errors.hpp"
#include "core/domain/history/history_id.hpp"
#include "core/domain/history/history_sessions.hpp"
#include "core/io/history/history_readers.hpp"
#include "core/support/fs.hpp"

namespace tallyforge::io {

// Of the window only one thing counts: whether it is the whole history.
domain::Result<domain::NormalizedRecord> find_record_by_history_id(
    const std::filesystem::path& store, const domain::HistoryId& history_id,
    const domain::HistoryWindow& window);

// None when there is no such session file (or the id or slug could not name
// one inside the store).
domain::Result<std::optional<std::filesystem::path>> find_session_by_id(
    const std::filesystem::path& store, const std::optional<std::string>& project_slug,
    std::string_view session_id);

// The session file open for reading; HistoryAccess naming it when it is
// missing or passed over (ENOENT) or cannot be opened.
domain::Result<support::Fd> open_session_file(const std::filesystem::path& session_file);

// The entries of the session file open at `fd` (named `session_file` in
// errors), handed to `visit` one at a time until it stops them: one per run
// line in file order as soon as that line is read, each with the events of
// its run id written before it (in file order), then one incomplete entry
// per run id whose events are left over, by run id. A read that fails part
// way returns its error after the entries before it were handed on.
domain::Result<void> read_session_entries(
    support::Fd fd, const std::filesystem::path& session_file,
    const std::function<ScanStep(domain::SessionEntry)>& visit);

// One record per run line in file order, each with the events of its run
// id written before it, sorted by index; events left over are dropped.
domain::Result<std::vector<domain::NormalizedRecord>> read_session_runs(
    const std::filesystem::path& session_file);

// The first run of the file with that history id; none when the file does
// not exist or lacks it.
domain::Result<std::optional<domain::NormalizedRecord>> find_run_in_session_file(
    const std::filesystem::path& session_file, const domain::HistoryId& history_id);

}  // namespace tallyforge::io
