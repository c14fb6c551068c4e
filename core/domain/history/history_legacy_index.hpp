// The lines of the two legacy flat indexes an older store kept beside its
// project directories, which the readers still consult and no writer
// touches:
//
//   <store>/.index.jsonl         one LegacyIndexEntry per line
//   <store>/.event-index.jsonl   one LegacyEventIndexEntry per line
//
// Each line is one JSON object whose members are all required and none may
// repeat (at any depth); unknown members are ignored. "session_path" is a
// LegacySessionPath: a loose "<project>/<session>.jsonl", or a path inside
// ".index.d" kept whole so that the store refuses it only when it is used
// (with its own message); a NUL in it is refused, as in every path the store
// builds from record text. "record" is read as a run line and "line" as an
// event line (their readers, integers beyond 64 bits exact), without the
// schema rules; "labels" follows the label rules.
//
// Errors are texts; every reader skips a line that fails, so none of them
// reaches the user. Pure functions, safe on any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/domain/history/history_event_line.hpp"
#include "core/domain/history/history_labels.hpp"
#include "core/domain/history/history_paths.hpp"
#include "core/domain/history/history_run_line.hpp"

namespace tallyforge::domain {

inline constexpr std::string_view k_legacy_run_index_file = ".index.jsonl";
inline constexpr std::string_view k_legacy_event_index_file = ".event-index.jsonl";

struct LegacyIndexEntry {
  LegacySessionPath session_path;
  HistoryRunRecord record;  // a copy of the run line
};

struct LegacyEventIndexEntry {
  LegacySessionPath session_path;
  HistoryLabels labels;   // of the run
  HistoryEventLine line;  // a copy of the event line
};

// One line less its "\n"; white space around the object allowed.
std::expected<LegacyIndexEntry, std::string> deserialize_legacy_index_entry(std::string_view text);
std::expected<LegacyEventIndexEntry, std::string> deserialize_legacy_event_index_entry(
    std::string_view text);

}  // namespace tallyforge::domain
