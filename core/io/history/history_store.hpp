// The write side of the history store: what a `run` with history on leaves
// on disk, and how.
//
//   <store>/<project-slug>/<session-id>.jsonl   one session file per `run`:
//                                                event and run lines
//   <store>/.index.d/runs-YYYY-MM-DD.ndjson      one entry per run line
//   <store>/.index.d/events-YYYY-MM-DD.ndjson    one entry per event line
//   the pointer file (anywhere, optional)        one line per candidate run
//
// open_history_session fixes the run's session (id, file, project) and
// creates the directories; begin_history_run mints each candidate's history
// id and announces it in the pointer file; append_history_event writes an
// event line of a live turn with its index entry; append_history_run writes
// a finished candidate's remaining events, its run line and their index
// entries. Every index entry goes to the segment of the day its history id
// was minted, so a run that ends after midnight stays with its start.
// Nothing is ever truncated or rewritten; the write disciplines that keep
// concurrent runs' lines whole are history_files.hpp's. The store's
// directories are held open from open_history_session on and checked as
// store_access.hpp says: 0700 and the user's own, or refused with their
// path; files are 0600, never written through a link.
//
// Failures are OsError values whose text() the run engine prints in its
// warnings; only begin_history_run prints (its pointer warning, once per
// run). A HistorySession is shared by the run's threads: its appends to the
// session file are serialized by its own lock, the pointer flag is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/domain/config/setting_enums.hpp"
#include "core/domain/history/history_id.hpp"
#include "core/domain/history/history_index.hpp"
#include "core/domain/history/history_labels.hpp"
#include "core/domain/history/history_paths.hpp"
#include "core/domain/interpret/action_event.hpp"
#include "core/domain/report/run_report.hpp"
#include "core/io/private_dir.hpp"
#include "core/support/os_error.hpp"

namespace tallyforge::io {

struct HistorySession {
  HistorySession(domain::SessionPath path, PrivateDir store_handle, PrivateDir project_handle)
      : session_path(std::move(path)),
        store(std::move(store_handle)),
        project_dir(std::move(project_handle)) {}

  std::filesystem::path store_dir;  // canonical
  std::filesystem::path session_file;
  domain::SessionPath session_path;
  std::string session_id;
  std::string session_name;
  std::string project;  // the canonical working directory
  std::string project_slug;
  std::optional<std::filesystem::path> pointer_file;
  domain::HistoryLabels labels;
  PrivateDir store;        // store_dir, open
  PrivateDir project_dir;  // <store_dir>/<project_slug>, open
  std::atomic<bool> pointer_warned{false};
  std::mutex session_file_lock;
};

// The explicit directory when it is not empty, else
// <state root>/history (relative XDG_STATE_HOME ignored), else none.
std::optional<std::filesystem::path> default_history_dir(
    const std::optional<std::string>& explicit_dir);

// Creates (or checks) the store and project directories, no session file
// yet. The session id is "<session slug of name>-<now,
// YYYYMMDDThhmmssZ>-<pid>".
std::expected<std::unique_ptr<HistorySession>, support::OsError> open_history_session(
    const std::filesystem::path& store, const std::filesystem::path& working_dir,
    std::string_view name, domain::HistoryLabels labels);

// A fresh version 7 id; with a pointer file, its pointer line too (a failed
// append warns once per run and stops later pointer lines).
domain::HistoryId begin_history_run(HistorySession& session, std::string_view selector);

// What an append left: whether its line (the event line, or the run line)
// is in the session file, and the failure, of that line or of a later step.
struct LineAppend {
  bool line_written = false;
  std::optional<support::OsError> error;
};

LineAppend append_history_event(HistorySession& session, const domain::HistoryId& run_id,
                                std::string_view selector, const domain::ActionEvent& event);

// Appends one index line to the segment of the entry's day in the store's
// .index.d (made when missing): the day its (version 7) id was minted, else
// today.
std::expected<void, support::OsError> append_index_entry(const PrivateDir& store,
                                                         const domain::HistoryIndexEntry& entry);

// Writes nothing when the record fails its checks: the error's text is then
// domain::k_incomplete_telemetry_error.
LineAppend append_history_run(HistorySession& session, const domain::HistoryId& history_id,
                              domain::PermissionMode permission_mode,
                              const std::optional<std::string>& model, std::string_view prompt,
                              const domain::HarnessResult& outcome,
                              const std::set<std::uint64_t>& written_events);

}  // namespace tallyforge::io
