// The run engine's side of the history hand-off: before the turns,
// open_history_writer decides whether the run records history and opens
// its session; the dispatcher's DispatchHistory mints each candidate's
// history id (and appends its pointer line) before the candidate runs; the
// live turn writes event lines under it (LiveHistory); after the turns,
// write_history_record appends each begun candidate's run.
//
// History never stops a run: an invalid `--history-label` is refused while
// the settings are resolved (run_settings.hpp); everything here is a
// warning at most, and the run goes on without (some of) its history.
// Runs on the driver's thread; a HistoryEntry's written_events is filled by
// the one live turn that observes its candidate.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "core/domain/history/history_id.hpp"
#include "core/domain/report/run_report.hpp"
#include "core/domain/run/run_request.hpp"
#include "core/io/history/history_store.hpp"
#include "core/io/run/run_settings.hpp"

namespace tallyforge::io {

// One candidate's history run: begun exactly when the run has a session.
struct HistoryEntry {
  bool begun = false;
  domain::HistoryId id;
  // Events whose lines a live turn already wrote.
  std::set<std::uint64_t> written_events;
};

// The history of one dispatch: one entry per chain entry, begun when the
// entry is reached (a chain) or all before the first wave (a fan-out).
struct DispatchHistory {
  HistorySession* session = nullptr;
  std::span<const std::string> selectors;  // one per entry
  std::vector<HistoryEntry> entries;       // as many as selectors

  // Mints entry `i`'s history id (and appends its pointer line) once; a
  // no-op without a session.
  void begin(std::size_t i);
};

// None for a dry run, with history off, or after a warning.
std::unique_ptr<HistorySession> open_history_writer(const domain::RunRequest& request,
                                                    const RunSettings& settings);

// Appends the run of every begun entry that has a result, in order; a
// failure warns and the next candidate is still written. True when at least
// one run line went into the session file: only then is there a session
// for the report to name.
bool write_history_record(HistorySession* session, domain::PermissionMode mode,
                          std::string_view prompt, std::span<const domain::HarnessResult> results,
                          std::span<const HistoryEntry> entries);

// The path the report names: canonical when it resolves, else as it is.
std::string history_file_text(const HistorySession& session);

}  // namespace tallyforge::io
