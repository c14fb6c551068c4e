// A reader for the one shape the index writer produces, without a JSON
// parser: "kind" first, the kind's keys in field order, compact separators,
// strings without escapes, the optional "labels" and locator where the
// writer puts them. Listing a week of history reads tens of thousands of
// these lines, and the general reader (history_index.hpp) spends most of its
// time building a JSON value per line that is then taken apart again.
//
// It only ever says "this is that entry" or "not mine": any line it does not
// recognise whole (another key order, an unknown key, white space between
// tokens, an escape, invalid UTF-8, a value a field check refuses) gives none,
// and the caller reads it with the general reader, so every result and every
// error stays the general reader's. It never reports an error itself.
//
// Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain/history/history_index.hpp"

namespace tallyforge::domain {

// A line in the writer's own shape with its texts left in the line, every
// field check done: for readers that keep little of each entry (the listing
// folds tens of thousands of them and keeps one run per session). The views
// live as long as the line's text.
struct WrittenIndexLine {
  enum class Kind : std::uint8_t { run, event };
  Kind kind = Kind::run;
  std::string_view schema_version;
  HistoryId id;                   // "history_id" of a run, "run_id" of an event
  std::uint64_t event_index = 0;  // events only
  std::string_view session_path;  // a valid session path
  std::string_view session;       // runs only
  std::string_view name;          // runs only
  std::string_view project_slug;
  std::string_view harness_id;
  HistoryLabels labels;
  std::string recorded_at;  // runs only, re-rendered as the general reader does
  std::optional<LineLocator> locator;
};

// The line when it is in the writer's own shape (trailing space, tab, "\r"
// or "\n" allowed, as the general reader allows them), or none.
std::optional<WrittenIndexLine> scan_written_index_line(std::string_view line);

// The entry the general reader gives for that line.
HistoryIndexEntry written_index_entry(WrittenIndexLine line);

// Both steps at once.
std::optional<HistoryIndexEntry> read_written_index_entry(std::string_view line);

}  // namespace tallyforge::domain
