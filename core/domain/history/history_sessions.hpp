// What the history's read side hands its commands: the window of UTC days a
// listing covers (HistoryWindow), one listed session (SessionRow) with the
// order rows are shown in, and one item of a session's records as `history
// show` prints them (SessionEntry: a finished run, or the events of a run
// whose run line is not there).
//
// Leaves out reading the store (core/io/history/history_listing.hpp and
// history_lookup.hpp) and printing (history_documents.hpp). Pure values and
// functions; safe on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/domain/history/history_id.hpp"
#include "core/domain/history/history_labels.hpp"
#include "core/domain/history/history_normalize.hpp"
#include "core/domain/history/history_time.hpp"

namespace tallyforge::domain {

// The last N days, today included (N = 1 is today only).
struct WindowDays {
  std::uint32_t days = 7;
};
// From a day on.
struct WindowSince {
  UtcDate day;
};
// Every segment, and the legacy flat indexes too.
struct WindowAllTime {};

using HistoryWindow = std::variant<WindowDays, WindowSince, WindowAllTime>;

// The window `history list` and `history show` read when no option chose one.
inline constexpr std::uint32_t k_default_window_days = 7;

// The window of the options: --all-time, else --since, else --days N, with
// an absent or 0 count meaning the default.
HistoryWindow window_from_options(bool all_time, std::optional<UtcDate> since,
                                  std::optional<std::uint32_t> days);

// Today as the store counts days: whole seconds since the epoch (a clock
// before it counts as 0) divided by 86,400.
UtcDate utc_day_of_seconds(std::int64_t seconds);

// The first day read; none for the whole history. There is no last day:
// segments dated after today are read as well.
std::optional<UtcDate> window_start_day(const HistoryWindow& window, UtcDate today);

struct SessionRow {
  std::string id;  // the session file's name without ".jsonl"
  std::string name;
  HistoryLabels labels;  // of the session's first run
  std::string project;
  std::string started;  // RFC 3339 UTC text, or "" when unknown
  std::uint64_t record_count = 0;
  std::vector<std::string> harnesses;  // distinct, in the order first read
  std::string path;                    // the session file as text
  std::filesystem::path file;          // the same, as the path to open
  bool running = false;
  // The first event entry's labels; not printed, kept for matching a
  // session that has no run entry yet.
  std::optional<HistoryLabels> event_labels;
  // The history id of the session's first run (of a session with events
  // only, its smallest run id); not printed, kept for the order.
  std::optional<HistoryId> first_run_id;

  bool operator==(const SessionRow&) const = default;
};

// Newest first: `started` descending as bytes; rows of the same second by
// `first_run_id` descending (version 7 ids carry the millisecond they were
// made in), a row without one after those with one; then `id` ascending as
// bytes. Stable, so rows equal in all three keep their order. An empty
// `started` sorts after every real time.
void sort_session_rows(std::vector<SessionRow>& rows);

// True when one of the row's harnesses is a selector of that variant
// ("<harness>:<variant>").
bool row_has_variant(const SessionRow& row, std::string_view variant);

using SessionEntry = std::variant<NormalizedRecord, IncompleteRun>;

}  // namespace tallyforge::domain
