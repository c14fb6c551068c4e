// Session listing works from the index alone wherever it can. The dated
// segments hold one small entry per run line and per event line, each
// naming its session file, so a week of history is listed by reading a
// week of index lines once, front to back, and folding them into one tally
// per (project slug, session id). Session files are touched only at the
// end: one metadata check per session (an entry whose file was deleted is
// not listed) and, for the session's first run, one read at its locator to
// learn the run's project; a locator that no longer fits costs a scan of
// that one file.
//
// A run may be indexed twice (in a dated segment and in the legacy
// .index.jsonl, or twice by a reindex racing a run), so a tally counts
// distinct history ids and ignores a repeated run entry entirely. A run id
// seen in event entries but never as a history id means a run still going
// (or one that was killed): the session is "running".
//
// The tallies live in a map ordered by (project slug, session id) as bytes,
// which is the order rows that tie on `started`, first run id and `id` keep.
#include "core/io/history/history_listing.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <utility>
#include <variant>

#include "core/domain/history/history_index_fast.hpp"
#include "core/domain/history/history_names.hpp"
#include "core/domain/history/history_paths.hpp"
#include "core/io/history/history_readers.hpp"
#include "core/io/history/store_access.hpp"
#include "core/support/text/utf8.hpp"
#include "core/support/try.hpp"

namespace tallyforge::io {

namespace {

namespace fs = std::filesystem;
using domain::HistoryId;
using domain::HistoryLabels;
using domain::SessionRow;

using TallyKey = std::pair<std::string, std::string>;  // project slug, session id

struct FirstRun {
  HistoryId history_id;
  // A dated run entry, or the run record a legacy index entry carries.
  std::variant<domain::RunIndexEntry, domain::HistoryRunRecord> source;
};

struct Tally {
  std::optional<HistoryLabels> event_labels;
  std::vector<std::string> harnesses;
  std::optional<FirstRun> first_run;
  std::set<HistoryId> history_ids;
  std::set<HistoryId> event_run_ids;

  void add_harness(std::string_view harness) {
    for (const std::string& known : harnesses) {
      if (known == harness) return;
    }
    harnesses.emplace_back(harness);
  }

  void add_event(const HistoryId& run_id, std::string_view harness, const HistoryLabels& labels) {
    // A run's events come in a row, and ids of version 7 in ascending
    // order: the last id and the hint make most of these constant time.
    if (event_run_ids.empty() || *event_run_ids.rbegin() != run_id) {
      event_run_ids.insert(event_run_ids.end(), run_id);
    }
    add_harness(harness);
    if (!event_labels) event_labels = labels;
  }

  // `make_source` gives the entry or record, built only when it becomes the
  // session's first run.
  template <class MakeSource>
  void add_run(const HistoryId& history_id, std::string_view harness, MakeSource&& make_source) {
    const std::size_t known = history_ids.size();
    history_ids.insert(history_ids.end(), history_id);
    if (history_ids.size() == known) return;
    add_harness(harness);
    if (!first_run || history_id < first_run->history_id) {
      first_run = FirstRun{history_id, make_source()};
    }
  }
};

class SessionTallies {
 public:
  SessionTallies(const fs::path& store, const std::optional<std::string>& project_slug)
      : m_store(store), m_project_slug(project_slug) {}

  // The tally of the session, or none when the project filter leaves it out.
  // A run's entries come one after another, so the last tally found is
  // tried before the map.
  Tally* find(std::string_view project, std::string_view session_id) {
    if (m_project_slug && *m_project_slug != project) return nullptr;
    if (m_last != m_tallies.end() && m_last->first.first == project &&
        m_last->first.second == session_id) {
      return &m_last->second;
    }
    m_last = m_tallies.try_emplace(TallyKey{project, session_id}).first;
    return &m_last->second;
  }

  void add_entry(domain::HistoryIndexEntry entry) {
    if (auto* run = std::get_if<domain::RunIndexEntry>(&entry)) {
      const auto [project, session_id] = domain::session_path_views(run->session_path);
      if (Tally* tally = find(project, session_id)) {
        tally->add_run(run->history_id, run->harness_id, [&] { return std::move(*run); });
      }
      return;
    }
    const auto& event = std::get<domain::EventIndexEntry>(entry);
    const auto [project, session_id] = domain::session_path_views(event.session_path);
    if (Tally* tally = find(project, session_id)) {
      tally->add_event(event.run_id, event.harness_id, event.labels);
    }
  }

  // A line in the writer's shape, read without building the entry unless
  // it becomes a session's first run.
  void add_written(domain::WrittenIndexLine line) {
    const auto parts = domain::split_session_path(line.session_path);
    Tally* tally = find(parts->first, parts->second);
    if (tally == nullptr) return;
    if (line.kind == domain::WrittenIndexLine::Kind::event) {
      tally->add_event(line.id, line.harness_id, line.labels);
      return;
    }
    const HistoryId id = line.id;
    const std::string_view harness = line.harness_id;
    tally->add_run(id, harness, [&] {
      return std::get<domain::RunIndexEntry>(domain::written_index_entry(std::move(line)));
    });
  }

  Result<std::vector<SessionRow>> rows() const;

 private:
  class ProjectDirs;
  Result<std::optional<SessionRow>> row_of(const TallyKey& key, const Tally& tally,
                                           ProjectDirs& dirs) const;

  const fs::path& m_store;
  const std::optional<std::string>& m_project_slug;
  std::map<TallyKey, Tally> m_tallies;
  std::map<TallyKey, Tally>::iterator m_last = m_tallies.end();
};

// The project directory the rows' session files lie in. Rows come ordered
// by project, so keeping the last one open opens (and checks) each project
// directory once, with a single descriptor however many projects there are.
class SessionTallies::ProjectDirs {
 public:
  // The session file open; none when it is missing or passed over.
  Result<std::optional<support::Fd>> open(const fs::path& file) {
    if (!m_last || m_last->first != file.parent_path()) {
      m_last.reset();
      TRY_ASSIGN(std::optional<PrivateDir> opened, open_store_subdir(file.parent_path()));
      m_last.emplace(file.parent_path(), std::move(opened));
    }
    if (!m_last->second) return std::nullopt;
    return open_store_record(*m_last->second, file.filename().native());
  }

 private:
  std::optional<std::pair<fs::path, std::optional<PrivateDir>>> m_last;
};

Result<std::optional<SessionRow>> SessionTallies::row_of(const TallyKey& key, const Tally& tally,
                                                         ProjectDirs& dirs) const {
  const auto& [project_slug, session_id] = key;
  const fs::path file =
      domain::legacy_entry_file_in_store(domain::LegacyPath{project_slug, session_id}, m_store);
  TRY_ASSIGN(const std::optional<support::Fd> fd, dirs.open(file));
  if (!fd) return std::nullopt;

  SessionRow row;
  row.id = session_id;
  row.path = support::decode_lossy(file.native());
  row.file = file;
  row.harnesses = tally.harnesses;
  row.record_count = tally.history_ids.size();
  row.event_labels = tally.event_labels;
  row.running = std::any_of(tally.event_run_ids.begin(), tally.event_run_ids.end(),
                            [&](const HistoryId& id) { return !tally.history_ids.contains(id); });

  if (!tally.first_run) {
    // Events only: all the session id and the run ids can tell.
    if (!tally.event_run_ids.empty()) row.first_run_id = *tally.event_run_ids.begin();
    row.name = domain::session_id_name(session_id).value_or(session_id);
    row.project = project_slug;
    row.started = domain::session_id_instant(session_id).value_or("");
    return row;
  }
  row.first_run_id = tally.first_run->history_id;
  if (const auto* entry = std::get_if<domain::RunIndexEntry>(&tally.first_run->source)) {
    TRY_ASSIGN(std::optional<domain::HistoryRunRecord> line,
               find_run_line(fd->get(), file, entry->history_id, entry->locator));
    row.name = entry->name;
    row.started = entry->recorded_at;
    row.labels = entry->labels;
    row.project = line ? std::move(line->project) : project_slug;
    return row;
  }
  const auto& record = std::get<domain::HistoryRunRecord>(tally.first_run->source);
  row.name = record.name;
  row.project = record.project;
  row.labels = record.labels;
  row.started = record.timestamp;
  return row;
}

Result<std::vector<SessionRow>> SessionTallies::rows() const {
  std::vector<SessionRow> rows;
  ProjectDirs dirs;
  for (const auto& [key, tally] : m_tallies) {
    TRY_ASSIGN(std::optional<SessionRow> row, row_of(key, tally, dirs));
    if (row) rows.push_back(std::move(*row));
  }
  domain::sort_session_rows(rows);
  return rows;
}

// The legacy flat indexes, read after the dated segments; a run both there
// and in a segment is already in its tally and counts once.
Result<void> read_legacy_indexes(const fs::path& store, SessionTallies& tallies) {
  std::optional<domain::CoreError> refused;
  auto legacy_tally = [&](const domain::LegacySessionPath& path) -> Tally* {
    Result<domain::LegacyPath> parts = refuse_index_dir_entry(store, path);
    if (!parts) {
      refused = std::move(parts).error();
      return nullptr;
    }
    return tallies.find(std::move(parts->project), std::move(parts->stem));
  };

  TRY(scan_legacy_index(
      legacy_run_index_path(store), 0, [&](domain::LegacyIndexEntry entry, std::uint64_t) {
        Tally* tally = legacy_tally(entry.session_path);
        if (refused) return ScanStep::stop;
        if (tally) {
          const HistoryId id = entry.record.history_id;
          const std::string harness = entry.record.harness_id.value_or(entry.record.harness);
          tally->add_run(id, harness, [&] { return std::move(entry.record); });
        }
        return ScanStep::go_on;
      }));
  if (refused) return std::unexpected(std::move(*refused));

  TRY(scan_legacy_event_index(
      legacy_event_index_path(store), 0, [&](domain::LegacyEventIndexEntry entry, std::uint64_t) {
        Tally* tally = legacy_tally(entry.session_path);
        if (refused) return ScanStep::stop;
        if (tally) {
          tally->add_event(entry.line.run_id, entry.line.harness_id.value_or(entry.line.harness),
                           entry.labels);
        }
        return ScanStep::go_on;
      }));
  if (refused) return std::unexpected(std::move(*refused));
  return {};
}

}  // namespace

domain::UtcDate utc_today() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return domain::utc_day_of_seconds(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

Result<std::vector<SessionRow>> query_sessions(const fs::path& store,
                                               const std::optional<std::string>& project_slug,
                                               const domain::HistoryWindow& window) {
  return query_sessions(store, project_slug, window, utc_today());
}

Result<std::vector<SessionRow>> query_sessions(const fs::path& store,
                                               const std::optional<std::string>& project_slug,
                                               const domain::HistoryWindow& window,
                                               domain::UtcDate today) {
  const std::optional<domain::UtcDate> start = domain::window_start_day(window, today);
  SessionTallies tallies(store, project_slug);

  TRY_ASSIGN(const std::vector<SegmentFile> segments, list_segments(store));
  for (const SegmentFile& segment : segments) {
    if (start && segment.day < *start) continue;
    // Both kinds are read the same way: each line's own "kind" decides.
    // Lines in the writer's shape are folded in without building an entry;
    // any other goes through the general reader, as scan_segment would.
    TRY(scan_index_file(segment.path, 0, [&](std::string_view line, std::uint64_t) {
      if (std::optional<domain::WrittenIndexLine> written = domain::scan_written_index_line(line)) {
        tallies.add_written(std::move(*written));
      } else if (auto entry = domain::deserialize_index_entry_json(line)) {
        tallies.add_entry(std::move(*entry));
      }
      return ScanStep::go_on;
    }));
  }
  if (std::holds_alternative<domain::WindowAllTime>(window)) {
    TRY(read_legacy_indexes(store, tallies));
  }
  return tallies.rows();
}

}  // namespace tallyforge::io
