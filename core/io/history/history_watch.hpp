// Following the history store while runs append to it: the two store
// operations behind `history watch`.
//
//   watch_open   fixes where reading starts (today, a window of days, or just
//                past one run of the dated index), resolves a `--session`
//                name to a session id when a session of that name is already
//                there, and collects the backlog into the state's queues
//   watch_poll   collects the complete lines appended since the last call
//
// A caller that cannot hold a whole backlog (a store of years holds tens of
// thousands of runs) gives the state a drain: a poll then hands it the
// queues each time they hold k_watch_drain_batch items, so what is read is
// printed as it is read, and only the emitted set grows with the store.
// Event lines are read before run entries, the legacy event index included,
// so the queues taken in the order events then records are always in the
// order read.
//
// The state remembers a byte position per dated segment (and one per legacy
// flat index), so a poll reads only what was appended: a line still being
// written (no "\n" yet) stops the read and is read again, whole, next time.
// A run is delivered at most once, even when two indexes list it. Entries
// whose session file is missing or no longer holds their line are dropped
// without a message; only an index file that cannot be read, or a legacy
// entry naming a path inside .index.d, fails (HistoryAccess, or that
// entry's refusal). An `--after` id that its day's runs segment lacks is
// HistoryRecordNotFound.
//
// Leaves out the loop that prints, sleeps and polls again (the command's);
// wait_before_next_poll is the pause between two polls. Only reads, never
// locks. A WatchState belongs to one thread; the functions keep no state of
// their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/domain/errors.hpp"
#include "core/domain/history/history_event_line.hpp"
#include "core/domain/history/history_id.hpp"
#include "core/domain/history/history_labels.hpp"
#include "core/domain/history/history_names.hpp"
#include "core/domain/history/history_normalize.hpp"
#include "core/domain/history/history_sessions.hpp"
#include "core/domain/history/history_time.hpp"

namespace tallyforge::io {

// Where reading starts.
struct WatchFromToday {};  // today's segments from their beginning
struct WatchAfter {        // just past this run's entry in its day's runs segment
  domain::HistoryId history_id;
};
using WatchStart = std::variant<WatchFromToday, domain::HistoryWindow, WatchAfter>;

// What is delivered: every wanted label must be on an item; a project slug
// (none: every project); event lines too; one session (by id, or by a name
// bound to the first session of that name met).
struct WatchFilter {
  domain::HistoryLabels labels = {};
  std::optional<std::string> project_slug = {};
  bool events = false;
  std::optional<domain::HistorySessionSelector> session = {};
};

// A name not yet met; bound to a session id by the first item carrying it.
struct PendingSessionName {
  std::string name;
};
using WatchSessionFilter = std::variant<std::monostate, domain::SessionId, PendingSessionName>;

struct WatchState;

// Takes what the queues hold (emptying them); false once nothing more can be
// delivered (the reader is gone), which stops the poll early.
using WatchDrain = std::function<domain::Result<bool>(WatchState&)>;

// How many queued items make a poll call the drain.
inline constexpr std::size_t k_watch_drain_batch = 256;

struct WatchState {
  std::filesystem::path store = {};
  WatchFilter filter = {};
  std::optional<domain::HistoryId> after = {};  // events of runs up to it are not delivered
  // Segments dated before the start day are not read, except those of the
  // day before, which are followed from where they ended at open time.
  std::optional<domain::UtcDate> start_day = {};
  std::optional<domain::UtcDate> day_before = {};
  WatchSessionFilter session = {};

  // Where the next read of each file starts (a segment without an entry: 0).
  std::map<std::pair<domain::SegmentKind, std::int64_t>, std::uint64_t> positions = {};
  std::uint64_t legacy_run_position = 0;
  std::uint64_t legacy_event_position = 0;
  std::set<domain::HistoryId> emitted_runs = {};

  // Found and not yet taken by the caller, each in the order read.
  std::vector<domain::HistoryEventLine> pending_events = {};
  std::vector<domain::NormalizedRecord> pending_records = {};

  // None: the queues grow until the caller takes them.
  WatchDrain drain = {};
  // Set when the drain answered false: the poll stopped, and the watch ends.
  bool stopped = false;
  // The drain's failure while a scan runs, returned by the poll.
  std::optional<domain::CoreError> drain_error = {};
};

// Opens the watch as of `today` and reads the backlog into the queues,
// handing them to `drain` (when given) whenever they fill.
domain::Result<WatchState> watch_open(const std::filesystem::path& store, const WatchStart& start,
                                      WatchFilter filter, domain::UtcDate today,
                                      WatchDrain drain = {});
// The same as of today by the wall clock.
domain::Result<WatchState> watch_open(const std::filesystem::path& store, const WatchStart& start,
                                      WatchFilter filter, WatchDrain drain = {});

// Appends what is new to the queues and moves the positions past it. On
// failure the segments read before the failing one keep their new
// positions. Returns early, with `stopped` set, when the drain says stop.
domain::Result<void> watch_poll(WatchState& state);

// The session filter's test for one item: none passes; a session id passes
// an equal id; a pending name passes an item whose name equals it and whose
// session id is a valid one, and is then bound to that id for good.
bool watch_session_matches(WatchState& state, std::string_view session_id,
                           const std::optional<std::string>& name);

// The pause between two polls, resumed after a signal. Ends early with true
// when descriptor `fd` reports an error or a hang-up (the reader of a pipe is
// gone), so a watch whose reader left ends without waiting for a write to
// fail.
bool wait_before_next_poll(int fd, std::chrono::milliseconds period);

// The pause `history watch` takes between two polls.
inline constexpr std::chrono::milliseconds k_watch_poll_period{100};

}  // namespace tallyforge::io
