// Watching reads the dated index, never the session files wholesale. Every
// run and every event a `run` appends gets one small line in the segment of
// its run's UTC day, so "what is new" is exactly "what was appended to the
// segments since the last look". The state keeps a byte offset per segment
// and a poll lists .index.d, seeks each followed segment to its offset and
// reads to the last "\n"; an idle poll costs one directory listing and one
// open and seek per followed segment. Session files are opened only for an
// entry that passed every filter, at its locator.
//
// Which segments are followed: those from the start day on (every one for
// the whole history), plus the day before the start day from where it ended
// at open time. A run is indexed under the day of its own id, so a run that
// began at 23:59 and ends after midnight writes its run entry into
// yesterday's segment; following yesterday's tail is what delivers it.
// Segments of a new day appear in the listing and are read from byte 0.
//
// A run can be indexed twice (a dated segment and the legacy .index.jsonl,
// or a reindex racing a run), so delivered history ids are remembered and a
// run goes out once. An entry whose line cannot be found is consumed and
// dropped: its index line will not be read again, and a later poll does
// not retry it.
//
// `--session NAME` for a session that does not exist yet stays a pending
// name; the first item carrying that name binds it to its session id, and
// every later item must then belong to that one session, even when another
// session of the same name starts afterwards.
#include "core/io/history/history_watch.hpp"

#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "core/domain/history/history_legacy_index.hpp"
#include "core/domain/history/history_line.hpp"
#include "core/domain/history/history_paths.hpp"
#include "core/io/history/history_listing.hpp"
#include "core/io/history/history_readers.hpp"
#include "core/io/history/store_access.hpp"
#include "core/support/try.hpp"

namespace tallyforge::io {

namespace {

namespace fs = std::filesystem;
using domain::HistoryId;
using domain::SegmentKind;
using domain::UtcDate;

template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

// Where a watch starts, worked out from its WatchStart.
struct StartPlan {
  std::optional<UtcDate> start_day = {};
  std::optional<UtcDate> day_before = {};
  domain::HistoryWindow name_window = {};  // where a --session name is looked up
  std::optional<HistoryId> after = {};
  std::optional<std::uint64_t> after_position = {};  // in the runs segment of start_day
};

// The size of an index file; none when there is no regular file (a link is
// not followed: its reader passes it over).
std::optional<std::uint64_t> size_of(const fs::path& file) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

bool session_file_present(const fs::path& path) { return store_file_present(path).value_or(false); }

// The offset just past the run entry of `id` in its day's runs segment.
Result<StartPlan> plan_after(const fs::path& store, const HistoryId& id) {
  const domain::CoreError not_found =
      domain::CoreError::history_record_not_indexed(domain::fmt_history_id(id));
  // Only a version 7 id says which day's segment holds its entry.
  const std::optional<UtcDate> minted = domain::minted_day(id);
  if (!minted) return std::unexpected(not_found);
  const UtcDate day = *minted;

  std::optional<std::uint64_t> found;
  TRY(scan_segment(segment_path(store, SegmentKind::runs, day), 0,
                   [&](domain::HistoryIndexEntry entry, std::uint64_t end) {
                     const auto* run = std::get_if<domain::RunIndexEntry>(&entry);
                     if (run == nullptr || run->history_id != id) return ScanStep::go_on;
                     found = end;
                     return ScanStep::stop;
                   }));
  if (!found) return std::unexpected(not_found);
  return StartPlan{
      .start_day = day,
      .day_before = UtcDate{day.days - 1},
      .name_window = domain::WindowSince{day},
      .after = id,
      .after_position = found,
  };
}

Result<StartPlan> plan_start(const fs::path& store, const WatchStart& start, UtcDate today) {
  return std::visit(
      Overloaded{
          [&](const WatchFromToday&) -> Result<StartPlan> {
            return StartPlan{.start_day = today,
                             .day_before = UtcDate{today.days - 1},
                             .name_window = domain::WindowDays{1}};
          },
          [&](const domain::HistoryWindow& window) -> Result<StartPlan> {
            StartPlan plan{.name_window = window};
            plan.start_day = domain::window_start_day(window, today);
            if (plan.start_day) plan.day_before = UtcDate{plan.start_day->days - 1};
            return plan;
          },
          [&](const WatchAfter& after) { return plan_after(store, after.history_id); },
      },
      start);
}

// The session of that name among those already in the window, when there
// is one whose labels pass; otherwise the name stays pending.
Result<WatchSessionFilter> resolve_session(const fs::path& store, const WatchFilter& filter,
                                           const domain::HistoryWindow& name_window,
                                           UtcDate today) {
  if (!filter.session) return WatchSessionFilter{};
  if (const auto* id = std::get_if<domain::SessionId>(&*filter.session)) {
    return WatchSessionFilter{*id};
  }
  const std::string& name = std::get<domain::SessionName>(*filter.session).text();
  TRY_ASSIGN(const std::vector<domain::SessionRow> rows,
             query_sessions(store, filter.project_slug, name_window, today));
  for (const domain::SessionRow& row : rows) {
    if (row.name != name) continue;
    std::optional<domain::SessionId> id = domain::parse_session_id(row.id);
    if (!id) continue;
    // A session without a run yet is judged by its events' labels.
    const bool labels_pass = row.record_count > 0 ? domain::labels_match(row.labels, filter.labels)
                             : row.event_labels
                                 ? domain::labels_match(*row.event_labels, filter.labels)
                                 : true;
    if (labels_pass) return WatchSessionFilter{std::move(*id)};
  }
  return WatchSessionFilter{PendingSessionName{name}};
}

bool project_passes(const WatchState& state, std::string_view project) {
  return !state.filter.project_slug || *state.filter.project_slug == project;
}

void take_run_entry(WatchState& state, const domain::RunIndexEntry& entry) {
  if (state.emitted_runs.contains(entry.history_id)) return;
  const domain::SessionPathParts parts = domain::session_path_components(entry.session_path);
  if (!project_passes(state, parts.project)) return;
  if (!domain::labels_match(entry.labels, state.filter.labels)) return;
  if (!watch_session_matches(state, parts.stem, entry.name)) return;
  Result<std::optional<domain::HistoryRunRecord>> run =
      find_run_line(domain::session_file_in_store(entry.session_path, state.store),
                    entry.history_id, entry.locator);
  if (!run || !*run) return;
  state.emitted_runs.insert(entry.history_id);
  state.pending_records.push_back(domain::normalize_run(std::move(**run), {}));
}

bool is_event_of(const domain::HistoryLine& line, const domain::EventIndexEntry& entry) {
  const auto* event = std::get_if<domain::HistoryEventLine>(&line);
  return event != nullptr && event->run_id == entry.run_id &&
         event->event.index == entry.event_index;
}

// The event line an entry names: at its locator, else the first such line
// of the file. None when neither finds it or the file cannot be read.
std::optional<domain::HistoryEventLine> event_line_of(const fs::path& session_file,
                                                      const domain::EventIndexEntry& entry) {
  const Result<std::optional<support::Fd>> fd = open_store_file(session_file);
  if (!fd || !*fd) return std::nullopt;
  if (entry.locator) {
    std::optional<domain::HistoryLine> line = read_line_at((*fd)->get(), *entry.locator);
    if (line && is_event_of(*line, entry)) {
      return std::get<domain::HistoryEventLine>(std::move(*line));
    }
  }
  std::optional<domain::HistoryEventLine> found;
  const Result<IndexScan> scan =
      scan_index_fd((*fd)->get(), session_file, 0, [&](std::string_view text, std::uint64_t) {
        std::expected<domain::HistoryLine, std::string> line = domain::parse_history_line(text);
        if (!line || !is_event_of(*line, entry)) return ScanStep::go_on;
        found = std::get<domain::HistoryEventLine>(std::move(*line));
        return ScanStep::stop;
      });
  if (!scan) return std::nullopt;
  return found;
}

bool after_passes(const WatchState& state, const HistoryId& run_id) {
  return !state.after || run_id > *state.after;
}

void take_event_entry(WatchState& state, const domain::EventIndexEntry& entry) {
  if (!state.filter.events) return;
  if (!after_passes(state, entry.run_id)) return;
  const domain::SessionPathParts parts = domain::session_path_components(entry.session_path);
  if (!project_passes(state, parts.project)) return;
  if (!domain::labels_match(entry.labels, state.filter.labels)) return;
  if (!watch_session_matches(state, parts.stem, domain::session_id_name(parts.stem))) return;
  std::optional<domain::HistoryEventLine> line =
      event_line_of(domain::session_file_in_store(entry.session_path, state.store), entry);
  if (line) state.pending_events.push_back(std::move(*line));
}

// Hands the queues to the drain once they hold a batch. Stops the scan when
// the drain failed (its error is kept for the poll) or nobody reads any more.
ScanStep drain_if_full(WatchState& state) {
  if (!state.drain ||
      state.pending_events.size() + state.pending_records.size() < k_watch_drain_batch) {
    return ScanStep::go_on;
  }
  Result<bool> more = state.drain(state);
  if (!more) {
    state.drain_error = std::move(more).error();
    return ScanStep::stop;
  }
  if (!*more) state.stopped = true;
  return *more ? ScanStep::go_on : ScanStep::stop;
}

Result<void> take_drain_error(WatchState& state) {
  if (!state.drain_error) return {};
  return std::unexpected(*std::exchange(state.drain_error, std::nullopt));
}

bool followed(const WatchState& state, UtcDate day) {
  return !state.start_day || day >= *state.start_day ||
         (state.day_before && day == *state.day_before);
}

Result<void> read_segment(WatchState& state, const SegmentFile& segment) {
  const std::pair key{segment.kind, segment.day.days};
  const auto known = state.positions.find(key);
  const std::uint64_t from = known == state.positions.end() ? 0 : known->second;
  TRY_ASSIGN(const IndexScan scan,
             scan_segment(segment.path, from, [&](domain::HistoryIndexEntry entry, std::uint64_t) {
               // The entry's own kind counts, whatever the segment's name says.
               if (const auto* run = std::get_if<domain::RunIndexEntry>(&entry)) {
                 take_run_entry(state, *run);
               } else {
                 take_event_entry(state, std::get<domain::EventIndexEntry>(entry));
               }
               return drain_if_full(state);
             }));
  if (scan.file_found) state.positions[key] = scan.end;
  return take_drain_error(state);
}

std::optional<std::string> name_of(const std::optional<domain::SessionName>& name) {
  if (!name) return std::nullopt;
  return name->text();
}

// The legacy flat indexes name their session files more loosely; an entry
// pointing into .index.d fails the poll with its refusal.
template <class Entry, class Take>
Result<void> read_legacy_index(WatchState& state, const fs::path& file, std::uint64_t& position,
                               Take take) {
  std::optional<domain::CoreError> refused;
  const auto visit = [&](Entry entry, std::uint64_t) {
    Result<domain::LegacyPath> parts = refuse_index_dir_entry(state.store, entry.session_path);
    if (!parts) {
      refused = std::move(parts).error();
      return ScanStep::stop;
    }
    take(*parts, std::move(entry));
    return drain_if_full(state);
  };
  Result<IndexScan> scan = [&] {
    if constexpr (std::is_same_v<Entry, domain::LegacyIndexEntry>) {
      return scan_legacy_index(file, position, visit);
    } else {
      return scan_legacy_event_index(file, position, visit);
    }
  }();
  if (!scan) return std::unexpected(std::move(scan).error());
  if (refused) return std::unexpected(std::move(*refused));
  if (scan->file_found) position = scan->end;
  return take_drain_error(state);
}

Result<void> read_legacy_events(WatchState& state) {
  return read_legacy_index<domain::LegacyEventIndexEntry>(
      state, legacy_event_index_path(state.store), state.legacy_event_position,
      [&](const domain::LegacyPath& path, domain::LegacyEventIndexEntry entry) {
        if (!after_passes(state, entry.line.run_id)) return;
        if (!project_passes(state, path.project)) return;
        if (!domain::labels_match(entry.labels, state.filter.labels)) return;
        if (!watch_session_matches(state, path.stem, name_of(entry.line.session_name))) return;
        if (!session_file_present(domain::legacy_entry_file_in_store(path, state.store))) return;
        state.pending_events.push_back(std::move(entry.line));
      });
}

Result<void> read_legacy_runs(WatchState& state) {
  return read_legacy_index<domain::LegacyIndexEntry>(
      state, legacy_run_index_path(state.store), state.legacy_run_position,
      [&](const domain::LegacyPath& path, domain::LegacyIndexEntry entry) {
        const HistoryId id = entry.record.history_id;
        if (state.emitted_runs.contains(id)) return;
        if (!project_passes(state, path.project)) return;
        if (!domain::labels_match(entry.record.labels, state.filter.labels)) return;
        if (!watch_session_matches(state, path.stem, entry.record.name)) return;
        if (!session_file_present(domain::legacy_entry_file_in_store(path, state.store))) return;
        state.emitted_runs.insert(id);
        state.pending_records.push_back(domain::normalize_run(std::move(entry.record), {}));
      });
}

}  // namespace

bool watch_session_matches(WatchState& state, std::string_view session_id,
                           const std::optional<std::string>& name) {
  if (std::holds_alternative<std::monostate>(state.session)) return true;
  if (const auto* id = std::get_if<domain::SessionId>(&state.session)) {
    return id->text() == session_id;
  }
  const std::string& pending = std::get<PendingSessionName>(state.session).name;
  if (!name || *name != pending) return false;
  std::optional<domain::SessionId> bound = domain::parse_session_id(session_id);
  if (!bound) return false;
  state.session = std::move(*bound);
  return true;
}

Result<WatchState> watch_open(const fs::path& store, const WatchStart& start, WatchFilter filter,
                              UtcDate today, WatchDrain drain) {
  TRY_ASSIGN(StartPlan plan, plan_start(store, start, today));
  WatchState state{
      .store = store,
      .filter = std::move(filter),
      .after = plan.after,
      .start_day = plan.start_day,
      .day_before = plan.day_before,
      .drain = std::move(drain),
  };
  if (plan.after_position) {
    state.positions[{SegmentKind::runs, plan.start_day->days}] = *plan.after_position;
  }
  // What the day before already holds was not asked for; what lands there
  // later (a run that began before midnight) is.
  if (plan.day_before) {
    for (const SegmentKind kind : {SegmentKind::runs, SegmentKind::events}) {
      if (std::optional<std::uint64_t> size =
              size_of(segment_path(store, kind, *plan.day_before))) {
        state.positions[{kind, plan.day_before->days}] = *size;
      }
    }
  }
  TRY_ASSIGN(state.session, resolve_session(store, state.filter, plan.name_window, today));
  // The legacy indexes are backlog only for the whole history.
  if (!std::holds_alternative<domain::WindowAllTime>(plan.name_window)) {
    state.legacy_run_position = size_of(legacy_run_index_path(store)).value_or(0);
    state.legacy_event_position = size_of(legacy_event_index_path(store)).value_or(0);
  }
  TRY(watch_poll(state));
  return state;
}

Result<WatchState> watch_open(const fs::path& store, const WatchStart& start, WatchFilter filter,
                              WatchDrain drain) {
  return watch_open(store, start, std::move(filter), utc_today(), std::move(drain));
}

Result<void> watch_poll(WatchState& state) {
  TRY_ASSIGN(const std::vector<SegmentFile> segments, list_segments(state.store));
  // Every event line (the legacy index's too) before any run: the order the
  // command prints its two queues in, so a drain may take them at any time,
  // and a pending session name binds to the first item printed.
  for (const SegmentKind pass : {SegmentKind::events, SegmentKind::runs}) {
    if (pass == SegmentKind::events && !state.filter.events) continue;
    for (const SegmentFile& segment : segments) {
      if (segment.kind != pass || !followed(state, segment.day)) continue;
      TRY(read_segment(state, segment));
      if (state.stopped) return {};
    }
    if (pass == SegmentKind::events) TRY(read_legacy_events(state));
    if (state.stopped) return {};
  }
  return read_legacy_runs(state);
}

bool wait_before_next_poll(int fd, std::chrono::milliseconds period) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + period;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // No events asked for: only an error or a hang-up wakes the poll early.
    pollfd entry{.fd = fd, .events = 0, .revents = 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return false;
    if (ready > 0 && (entry.revents & (POLLERR | POLLHUP)) != 0) return true;
    // A descriptor poll cannot watch: a plain sleep, never a busy loop.
    std::this_thread::sleep_until(deadline);
    return false;
  }
}

}  // namespace tallyforge::io
