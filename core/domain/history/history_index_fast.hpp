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

#include <optional>
#include <string_view>

#include "core/domain/history/history_index.hpp"

namespace tallyforge::domain {

// The entry of a line in the writer's own shape (trailing space, tab, "\r"
// or "\n" allowed, as the general reader allows them), or none.
std::optional<HistoryIndexEntry> read_written_index_entry(std::string_view line);

}  // namespace tallyforge::domain
