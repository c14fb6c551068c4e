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

struct SessionWalk {
  std::vector<NormalizedRecord> records;
  std::map<HistoryId, EventGroup> left_over;  // by run id, as 16 bytes
};

// Walks the session file line by line, giving each run line the events of
// its run id read before it; `sorted` puts them in index order, else they
// stay in file order. With `only`, nothing of other runs is kept, and the
// walk ends at that run's line: the memory is then one run's, whatever the
// file's size. None when the file does not exist or is passed over.
Result<std::optional<SessionWalk>> walk_session(const fs::path& session_file, bool sorted,
                                                const HistoryId* only = nullptr) {
  TRY_ASSIGN(std::optional<support::Fd> fd, open_store_file(session_file));
  if (!fd) return std::nullopt;
  SessionWalk walk;
  TRY(read_session_lines(std::move(*fd), session_file, [&](HistoryLine line) {
    if (auto* event = std::get_if<domain::HistoryEventLine>(&line)) {
      if (only != nullptr && event->run_id != *only) return ScanStep::go_on;
      auto [group, created] = walk.left_over.try_emplace(event->run_id);
      if (created) group->second.harness = event->harness;
      group->second.events.push_back(std::move(event->event));
      return ScanStep::go_on;
    }
    auto& run = std::get<domain::HistoryRunRecord>(line);
    if (only != nullptr && run.history_id != *only) return ScanStep::go_on;
    std::vector<ActionEvent> events;
    if (auto group = walk.left_over.find(run.history_id); group != walk.left_over.end()) {
      events = std::move(group->second.events);
      walk.left_over.erase(group);
    }
    if (sorted) sort_events_by_index(events);
    walk.records.push_back(domain::normalize_run(std::move(run), std::move(events)));
    return only != nullptr ? ScanStep::stop : ScanStep::go_on;
  }));
  return walk;
}

Result<SessionWalk> walk_existing_session(const fs::path& session_file, bool sorted) {
  TRY_ASSIGN(std::optional<SessionWalk> walk, walk_session(session_file, sorted));
  if (!walk) {
    return std::unexpected(io_error_at(session_file, domain::SystemError::from_errno(ENOENT)));
  }
  return std::move(*walk);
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

Result<std::vector<domain::SessionEntry>> read_session_records(const fs::path& session_file) {
  TRY_ASSIGN(SessionWalk walk, walk_existing_session(session_file, /*sorted=*/false));
  std::vector<domain::SessionEntry> entries;
  entries.reserve(walk.records.size() + walk.left_over.size());
  for (NormalizedRecord& record : walk.records) entries.emplace_back(std::move(record));
  for (auto& [run_id, group] : walk.left_over) {
    // A group is never empty, so it always yields an entry.
    if (std::optional<domain::IncompleteRun> run =
            domain::attach_run_events(run_id, std::move(group.harness), std::move(group.events))) {
      entries.emplace_back(std::move(*run));
    }
  }
  return entries;
}

Result<std::vector<NormalizedRecord>> read_session_runs(const fs::path& session_file) {
  TRY_ASSIGN(SessionWalk walk, walk_existing_session(session_file, /*sorted=*/true));
  return std::move(walk.records);
}

Result<std::optional<NormalizedRecord>> find_run_in_session_file(const fs::path& session_file,
                                                                 const HistoryId& history_id) {
  TRY_ASSIGN(std::optional<SessionWalk> walk,
             walk_session(session_file, /*sorted=*/true, &history_id));
  if (!walk || walk->records.empty()) return std::nullopt;
  return std::move(walk->records.front());
}

}  // namespace tallyforge::io
