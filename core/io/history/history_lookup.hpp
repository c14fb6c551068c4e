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
//   read_session_records        finished runs with their events, then the
//                               events of runs without a run line
//   read_session_runs           the finished runs only
//
// Session files are read line by line (read_session_lines): the memory is
// what the result holds, and a run looked up by its id keeps nothing of the
// file's other runs. A missing segment, legacy index or session file is
// passed over; any other failed access is HistoryAccess for that file, and
// a session line read that is not UTF-8 is one too. A history id found
// nowhere is HistoryRecordNotFound. Only reads; thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/errors.hpp"
#include "core/domain/history/history_id.hpp"
#include "core/domain/history/history_sessions.hpp"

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

// The records of a session: one per run line in file order, each with the
// events of its run id written before it (in file order), then one
// incomplete entry per run id whose events are left over, by run id.
domain::Result<std::vector<domain::SessionEntry>> read_session_records(
    const std::filesystem::path& session_file);

// One record per run line in file order, each with the events of its run
// id written before it, sorted by index; events left over are dropped.
domain::Result<std::vector<domain::NormalizedRecord>> read_session_runs(
    const std::filesystem::path& session_file);

// The first run of the file with that history id; none when the file does
// not exist or lacks it.
domain::Result<std::optional<domain::NormalizedRecord>> find_run_in_session_file(
    const std::filesystem::path& session_file, const domain::HistoryId& history_id);

}  // namespace tallyforge::io
