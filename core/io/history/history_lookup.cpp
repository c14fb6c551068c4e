#include "core/io/history/history_lookup.hpp"

#include <cerrno>
#include <map>
#include <variant>

#include "core/domain/history/history_legacy_index.hpp"
#include "core/domain/history/history_paths.hpp"
#include "core/io/history/history_readers.hpp"
#include "core/io/history/store_access.hpp"
#include "core/support/fs.hpp"
#include "core/support/try.hpp"

namespace tallyforge::io {

namespace {

namespace fs = std::filesystem;
using domain::ActionEvent;
using domain::HistoryId;
using domain::HistoryLine;
using domain::NormalizedRecord;

// The events of one run id gathered while a session file is walked.
struct EventGroup {
  std::string harness;  // of the first event line read
  std::vector<ActionEvent> events;
};

// The events whose run line was not read, by run id (as 16 bytes).
using LeftOver = std::map<HistoryId, EventGroup>;

// Walks the session file open at `fd` line by line, handing each run line
// to `take` as its record as soon as the line is read, with the events of
// its run id read before it; `sorted` puts them in index order, else they
// stay in file order. The memory is one run's and the events still waiting
// for their run line. With `only`, nothing of other runs is kept nor
// handed on. Returns the events left over when the walk ends (at the end of
// the file, or where `take` stopped it).
Result<LeftOver> walk_session(support::Fd fd, const fs::path& session_file, bool sorted,
                              const HistoryId* only,
                              const std::function<ScanStep(NormalizedRecord)>& take) {
  LeftOver left_over;
  TRY(read_session_lines(std::move(fd), session_file, [&](HistoryLine line) {
    if (auto* event = std::get_if<domain::HistoryEventLine>(&line)) {
      if (only != nullptr && event->run_id != *only) return ScanStep::go_on;
      auto [group, created] = left_over.try_emplace(event->run_id);
      if (created) group->second.harness = event->harness;
      group->second.events.push_back(std::move(event->event));
      return ScanStep::go_on;
    }
    auto& run = std::get<domain::HistoryRunRecord>(line);
    if (only != nullptr && run.history_id != *only) return ScanStep::go_on;
    std::vector<ActionEvent> events;
    if (auto group = left_over.find(run.history_id); group != left_over.end()) {
      events = std::move(group->second.events);
      left_over.erase(group);
    }
    if (sorted) sort_events_by_index(events);
    return take(domain::normalize_run(std::move(run), std::move(events)));
  }));
  return left_over;
}

// A path component a session id or project slug may be: nothing that
// leaves its directory or could be cut short when the path is opened.
bool usable_component(std::string_view text) {
  return !text.empty() && text != "." && text != ".." &&
         text.find_first_of(std::string_view("/:\\\0", 4)) == std::string_view::npos;
}

// The run of the id through the first run entry of each segment that
// names it, until one session file holds it.
Result<std::optional<NormalizedRecord>> find_in_segments(const fs::path& store,
                                                         const std::vector<fs::path>& segments,
                                                         const HistoryId& id) {
  for (const fs::path& segment : segments) {
    std::optional<domain::SessionPath> session_path;
    TRY(scan_segment(segment, 0, [&](domain::HistoryIndexEntry entry, std::uint64_t) {
      const auto* run = std::get_if<domain::RunIndexEntry>(&entry);
      if (run == nullptr || run->history_id != id) return ScanStep::go_on;
      session_path = run->session_path;
      return ScanStep::stop;
    }));
    if (!session_path) continue;
    TRY_ASSIGN(std::optional<NormalizedRecord> record,
               find_run_in_session_file(domain::session_file_in_store(*session_path, store), id));
    if (record) return record;
  }
  return std::nullopt;
}

// The run through .index.jsonl. Only lines that hold the id's text are
// parsed: most of a large legacy index is other runs.
Result<std::optional<NormalizedRecord>> find_in_legacy_index(const fs::path& store,
                                                             const HistoryId& id) {
  const std::string id_text = domain::fmt_history_id(id);
  std::optional<domain::LegacySessionPath> session_path;
  TRY(scan_index_file(legacy_run_index_path(store), 0, [&](std::string_view line, std::uint64_t) {
    if (line.find(id_text) == std::string_view::npos) return ScanStep::go_on;
    std::expected<domain::LegacyIndexEntry, std::string> entry =
        domain::deserialize_legacy_index_entry(line);
    if (!entry || entry->record.history_id != id) return ScanStep::go_on;
    session_path = std::move(entry->session_path);
    return ScanStep::stop;
  }));
  if (!session_path) return std::nullopt;
  TRY_ASSIGN(const domain::LegacyPath path, refuse_index_dir_entry(store, *session_path));
  // The copy of the run inside the entry is never shown: the session file
  // is what the store holds.
  return find_run_in_session_file(domain::legacy_entry_file_in_store(path, store), id);
}

}  // namespace

Result<NormalizedRecord> find_record_by_history_id(const fs::path& store, const HistoryId& id,
                                                   const domain::HistoryWindow& window) {
  const bool all_time = std::holds_alternative<domain::WindowAllTime>(window);
  std::vector<fs::path> segments;
  if (all_time) {
    TRY_ASSIGN(const std::vector<SegmentFile> listed, list_segments(store));
    for (auto segment = listed.rbegin(); segment != listed.rend(); ++segment) {
      if (segment->kind == domain::SegmentKind::runs) segments.push_back(segment->path);
    }
  } else if (std::optional<domain::UtcDate> day = domain::minted_day(id)) {
    segments.push_back(segment_path(store, domain::SegmentKind::runs, *day));
  }

  TRY_ASSIGN(std::optional<NormalizedRecord> record, find_in_segments(store, segments, id));
  if (!record && all_time) {
    TRY_ASSIGN(record, find_in_legacy_index(store, id));
  }
  if (!record) {
    return std::unexpected(
        domain::CoreError::history_record_not_indexed(domain::fmt_history_id(id)));
  }
  return std::move(*record);
}

Result<std::optional<fs::path>> find_session_by_id(const fs::path& store,
                                                   const std::optional<std::string>& project_slug,
                                                   std::string_view session_id) {
  if (!usable_component(session_id)) return std::nullopt;
  if (project_slug) {
    if (!usable_component(*project_slug) || *project_slug == k_index_dir_name) return std::nullopt;
    fs::path candidate = store / *project_slug / (std::string(session_id) + ".jsonl");
    TRY_ASSIGN(const bool present, store_file_present(candidate));
    if (!present) return std::nullopt;
    return candidate;
  }

  const std::optional<domain::UtcDate> day = domain::session_id_day(session_id);
  if (!day) return std::nullopt;
  for (domain::SegmentKind kind : {domain::SegmentKind::runs, domain::SegmentKind::events}) {
    std::optional<fs::path> file;
    TRY(scan_segment(
        segment_path(store, kind, *day), 0, [&](domain::HistoryIndexEntry entry, std::uint64_t) {
          const domain::SessionPath& path = std::visit(
              [](const auto& any) -> const domain::SessionPath& { return any.session_path; },
              entry);
          const auto parts = domain::split_session_path(path.text());
          if (!parts || parts->second != session_id) return ScanStep::go_on;
          file = domain::session_file_in_store(path, store);
          return ScanStep::stop;
        }));
    if (!file) continue;
    TRY_ASSIGN(const bool present, store_file_present(*file));
    if (present) return file;
  }
  return std::nullopt;
}

Result<support::Fd> open_session_file(const fs::path& session_file) {
  TRY_ASSIGN(std::optional<support::Fd> fd, open_store_file(session_file));
  if (!fd) {
    return std::unexpected(io_error_at(session_file, domain::SystemError::from_errno(ENOENT)));
  }
  return std::move(*fd);
}

Result<void> read_session_entries(support::Fd fd, const fs::path& session_file,
                                  const std::function<ScanStep(domain::SessionEntry)>& visit) {
  bool stopped = false;
  auto take = [&](NormalizedRecord record) {
    stopped = visit(std::move(record)) == ScanStep::stop;
    return stopped ? ScanStep::stop : ScanStep::go_on;
  };
  TRY_ASSIGN(LeftOver left_over,
             walk_session(std::move(fd), session_file, /*sorted=*/false, nullptr, take));
  for (auto group = left_over.begin(); !stopped && group != left_over.end(); ++group) {
    // A group is never empty, so it always yields an entry.
    if (std::optional<domain::IncompleteRun> run = domain::attach_run_events(
            group->first, std::move(group->second.harness), std::move(group->second.events))) {
      stopped = visit(std::move(*run)) == ScanStep::stop;
    }
  }
  return {};
}

Result<std::vector<NormalizedRecord>> read_session_runs(const fs::path& session_file) {
  TRY_ASSIGN(support::Fd fd, open_session_file(session_file));
  std::vector<NormalizedRecord> records;
  TRY(walk_session(std::move(fd), session_file, /*sorted=*/true, nullptr,
                   [&](NormalizedRecord record) {
                     records.push_back(std::move(record));
                     return ScanStep::go_on;
                   }));
  return records;
}

Result<std::optional<NormalizedRecord>> find_run_in_session_file(const fs::path& session_file,
                                                                 const HistoryId& history_id) {
  TRY_ASSIGN(std::optional<support::Fd> fd, open_store_file(session_file));
  if (!fd) return std::nullopt;
  // The walk ends at the run's line: the memory is one run's, whatever the
  // file's size.
  std::optional<NormalizedRecord> found;
  TRY(walk_session(std::move(*fd), session_file, /*sorted=*/true, &history_id,
                   [&](NormalizedRecord record) {
                     found = std::move(record);
                     return ScanStep::stop;
                   }));
  return found;
}

}  // namespace tallyforge::io
