// Reindexing must cope with a store far larger than memory and with `run`
// processes appending to it meanwhile, and must never damage a segment that
// listing and lookups rely on. Hence the shape:
//
// Pass 1 streams every session file twice (a short first scan finds the
// labels and day of its first run line, which its event lines inherit; the
// full scan makes one index entry per usable line) and appends each entry
// to a spill file per (kind, day) in a private scratch directory. Spill
// files are written through small buffers and at most 64 are open at once:
// a store spanning years of days just reopens them, in append mode.
//
// Pass 2 takes one (kind, day) at a time. The existing segment and the
// spill file are fed to the external sorter as "sort lines": the entry's
// identity key (57 bytes), a marker ("0" for the segment, "1" for the
// spill), and for spilled lines the index line itself. Sorted, each key's
// lines are adjacent and a segment's own line comes first, so a single
// sweep appends exactly the keys the segment lacks, once each, in key
// order. A segment line costs the sorter only its 58 bytes.
//
// Identity is the run's history id, or the event's run id and index: the
// same key on both sides, computed after the same index reader, so an entry
// whose other fields differ (another offset, other labels) still counts as
// present and a second reindex appends nothing. The day of an entry comes
// only from the session files (the id's own time when it is a version 7
// UUID, else the session id's day or the run's timestamp), for the same
// reason.
//
// Segments are appended to like every other index writer does: O_APPEND,
// one write(2) per whole line, the cut-short last line repaired first under
// the exclusive flock the other appenders take for that check. Nothing else
// is locked, so an entry that a run appends between our read of its segment
// and our append can land twice; readers already tolerate duplicates.
#include "core/io/history/history_reindex.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/domain/history/history_line.hpp"
#include "core/domain/history/history_names.hpp"
#include "core/domain/history/history_paths.hpp"
#include "core/domain/history/history_time.hpp"
#include "core/io/history/external_sort.hpp"
#include "core/io/history/line_buffers.hpp"
#include "core/io/history/scratch_dir.hpp"
#include "core/io/history/store_access.hpp"
#include "core/io/wall_clock.hpp"
#include "core/support/assert.hpp"
#include "core/support/fs.hpp"
#include "core/support/json/json_read.hpp"
#include "core/support/text/utf8.hpp"
#include "core/support/try.hpp"

namespace tallyforge::io {
namespace {

namespace fs = std::filesystem;
using domain::CoreError;
using domain::HistoryIndexEntry;
using domain::ReindexReport;
using domain::SegmentKind;
using domain::UtcDate;
using support::OsError;

constexpr std::size_t k_spill_buffer_size = 8 * 1024;
constexpr std::size_t k_max_open_spills = 64;
constexpr std::size_t k_entry_key_size = 57;
constexpr char k_segment_marker = '0';
constexpr char k_spill_marker = '1';

std::string error_text(const OsError& error) {
  return domain::SystemError::from_os_error(error).text();
}

std::uint64_t next_scratch_number() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1);
}

std::uint64_t next_sort_number() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1);
}

bool is_session_file_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "jsonl";
}

std::string padded_20(std::uint64_t value) {
  std::string digits = std::to_string(value);
  return std::string(20 - digits.size(), '0') + digits;
}

std::string entry_key(const HistoryIndexEntry& entry) {
  if (const auto* run = std::get_if<domain::RunIndexEntry>(&entry)) {
    return "r" + domain::fmt_history_id(run->history_id) + padded_20(0);
  }
  const auto& event = std::get<domain::EventIndexEntry>(entry);
  return "e" + domain::fmt_history_id(event.run_id) + padded_20(event.event_index);
}

// A line no current reader takes but that parses as an object without
// "type": a whole-record line from before the split into run and event
// lines, which `history migrate` converts.
bool is_legacy_line(std::string_view line) {
  support::JsonReadOptions options;
  options.allow_duplicate_keys = true;
  const std::expected<nlohmann::json, support::JsonError> value =
      support::parse_json(line, options);
  return value && value->is_object() && !value->contains("type");
}

std::string harness_id_of(const domain::HistoryRunRecord& run) {
  if (run.harness_id) return *run.harness_id;
  if (run.variant) return run.harness + ":" + *run.variant;
  return run.harness;
}

struct FirstRun {
  domain::HistoryLabels labels;
  std::optional<UtcDate> day;
};

// What pass 1 knows of the session file being read.
struct SessionSource {
  fs::path file;
  std::string project_slug;
  std::string stem;
  domain::SessionPath session_path;
  domain::HistoryLabels file_labels;
  std::optional<UtcDate> session_day;   // from the session id
  std::optional<UtcDate> fallback_day;  // session id's day, else the first run's
};

using SpillKey = std::pair<SegmentKind, std::int64_t>;

class Reindexer {
 public:
  Reindexer(fs::path store, const PrivateDir& store_dir, fs::path scratch,
            UnmigratedWarning& warning)
      : m_store(std::move(store)),
        m_store_dir(store_dir),
        m_scratch(std::move(scratch)),
        m_warning(warning) {}

  domain::Result<void> read_project(const fs::path& dir);
  domain::Result<void> close_spills();
  domain::Result<void> index_segments();
  ReindexReport take_report() { return std::move(m_report); }

 private:
  domain::Result<void> read_session_file(const PrivateDir& dir, const std::string& name,
                                         const std::string& slug);
  // false when the file could not be opened or read to its end (listed as
  // unreadable) or is gone.
  domain::Result<bool> index_session_lines(const PrivateDir& dir, const SessionSource& source);
  domain::Result<void> spill(const HistoryIndexEntry& entry, SegmentKind kind, UtcDate day);
  domain::Result<void> index_segment(const domain::SegmentKey& key);
  // The session file open for reading; none when it is gone or is listed
  // as unreadable (no regular file of the user's with one link: the report
  // names it, where the other readers warn).
  std::optional<support::Fd> open_session_file(const PrivateDir& dir, const std::string& name);
  void unreadable(const fs::path& path, std::string error) {
    m_report.unreadable.push_back({support::path_text(path), std::move(error)});
  }
  CoreError temp_error(const OsError& error) const { return io_error_at(temp_root(), error); }

  fs::path m_store;
  const PrivateDir& m_store_dir;
  fs::path m_scratch;
  UnmigratedWarning& m_warning;
  std::map<SpillKey, BufferedAppender> m_spills;
  ReindexReport m_report;
};

// ---- pass 1 -------------------------------------------------------------------

std::expected<FirstRun, OsError> scan_first_run(support::Fd fd) {
  LineReader reader(std::move(fd), k_scan_buffer_size);
  for (;;) {
    auto chunk = reader.next();
    if (!chunk) return std::unexpected(chunk.error());
    if (!*chunk) return FirstRun{};
    std::expected<domain::HistoryLine, std::string> line = domain::parse_history_line(**chunk);
    if (!line) continue;
    const auto* run = std::get_if<domain::HistoryRunRecord>(&*line);
    if (run == nullptr) continue;
    FirstRun first{run->labels, std::nullopt};
    if (domain::parse_utc_instant(run->timestamp)) first.day = domain::instant_date(run->timestamp);
    return first;
  }
}

std::optional<support::Fd> Reindexer::open_session_file(const PrivateDir& dir,
                                                        const std::string& name) {
  RecordOpen opened = dir.open_record(name, O_RDONLY);
  if (opened.state == RecordState::present) return std::move(opened.fd);
  if (opened.state == RecordState::damaged)
    unreadable(dir.path() / name, unusable_reason(dir, name));
  return std::nullopt;
}

domain::Result<void> Reindexer::read_project(const fs::path& dir) {
  std::expected<std::optional<PrivateDir>, OsError> opened = find_store_subdir(dir);
  if (!opened) {
    unreadable(dir, error_text(opened.error()));
    return {};
  }
  if (!*opened) return {};
  const std::string slug = dir.filename().native();
  if (!support::is_valid_utf8(slug)) return {};
  for (const std::string& name : (*opened)->names()) {
    TRY(read_session_file(**opened, name, slug));
  }
  return {};
}

domain::Result<void> Reindexer::read_session_file(const PrivateDir& dir, const std::string& name,
                                                  const std::string& slug) {
  const fs::path file = dir.path() / name;
  if (!is_session_file_name(name)) return {};
  const std::string stem = name.substr(0, name.rfind('.'));
  if (!support::is_valid_utf8(stem)) {
    ++m_report.files_read;
    return {};
  }
  std::optional<support::Fd> fd = open_session_file(dir, name);
  if (!fd) return {};
  std::expected<FirstRun, OsError> first = scan_first_run(std::move(*fd));
  if (!first) {
    unreadable(file, error_text(first.error()));
    return {};
  }
  std::optional<domain::SessionPath> session_path = domain::make_session_path(slug, stem);
  if (!session_path) {
    ++m_report.files_read;
    return {};
  }
  const std::optional<UtcDate> session_day = domain::session_id_day(stem);
  SessionSource source{
      .file = file,
      .project_slug = slug,
      .stem = stem,
      .session_path = std::move(*session_path),
      .file_labels = std::move(first->labels),
      .session_day = session_day,
      .fallback_day = session_day ? session_day : first->day,
  };
  TRY_ASSIGN(const bool read_whole, index_session_lines(dir, source));
  if (read_whole) ++m_report.files_read;
  return {};
}

domain::Result<bool> Reindexer::index_session_lines(const PrivateDir& dir,
                                                    const SessionSource& source) {
  std::optional<support::Fd> fd = open_session_file(dir, source.file.filename().native());
  if (!fd) return false;
  LineReader reader(std::move(*fd), k_scan_buffer_size);
  std::uint64_t offset = 0;
  bool legacy_seen = false;
  for (;;) {
    auto chunk = reader.next();
    if (!chunk) {
      // What the earlier lines spilled stays: it is indexed all the same.
      unreadable(source.file, error_text(chunk.error()));
      return false;
    }
    // An unterminated last line may still be being written: not indexed.
    if (!*chunk || !(*chunk)->ends_with('\n')) break;
    const domain::LineLocator locator{offset, (*chunk)->size()};
    offset += (*chunk)->size();
    const std::string_view text = (*chunk)->substr(0, (*chunk)->size() - 1);

    std::expected<domain::HistoryLine, std::string> line = domain::parse_history_line(text);
    if (!line) {
      if (!legacy_seen && is_legacy_line(text)) legacy_seen = true;
      continue;
    }
    if (const auto* run = std::get_if<domain::HistoryRunRecord>(&*line)) {
      std::expected<std::string, domain::UtcInstantError> recorded_at =
          domain::parse_utc_instant(run->timestamp);
      if (!recorded_at) continue;
      std::optional<UtcDate> day = domain::minted_day(run->history_id);
      if (!day) day = source.session_day ? source.session_day : domain::instant_date(*recorded_at);
      if (!day) continue;
      TRY(spill(
          domain::RunIndexEntry{
              .schema_version = std::string(domain::k_index_schema_version),
              .history_id = run->history_id,
              .session_path = source.session_path,
              .session = source.stem,
              .name = run->name,
              .project_slug = source.project_slug,
              .harness_id = harness_id_of(*run),
              .labels = run->labels,
              .recorded_at = std::move(*recorded_at),
              .locator = locator,
          },
          SegmentKind::runs, *day));
    } else {
      const auto& event = std::get<domain::HistoryEventLine>(*line);
      std::optional<UtcDate> day = domain::minted_day(event.run_id);
      if (!day) day = source.fallback_day;
      if (!day) continue;
      TRY(spill(
          domain::EventIndexEntry{
              .schema_version = std::string(domain::k_index_schema_version),
              .run_id = event.run_id,
              .event_index = event.event.index,
              .session_path = source.session_path,
              .project_slug = source.project_slug,
              .harness_id = event.harness_id.value_or(event.harness),
              .labels = source.file_labels,
              .locator = locator,
          },
          SegmentKind::events, *day));
    }
  }
  if (legacy_seen) m_warning.warn(source.file);
  return true;
}

domain::Result<void> Reindexer::spill(const HistoryIndexEntry& entry, SegmentKind kind,
                                      UtcDate day) {
  const SpillKey key{kind, day.days};
  auto found = m_spills.find(key);
  if (found == m_spills.end()) {
    if (m_spills.size() >= k_max_open_spills) TRY(close_spills());
    const fs::path path = m_scratch / domain::segment_name(kind, day);
    auto fd = support::open_file(path.native(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
    if (!fd) return std::unexpected(temp_error(fd.error()));
    m_spills.emplace(key, BufferedAppender(std::move(*fd), k_spill_buffer_size));
    found = m_spills.find(key);
    TALLYFORGE_ASSERT(found != m_spills.end(), "the spill writer was just opened");
  }
  std::string line;
  domain::serialize_index_entry(entry, line);
  line.push_back('\n');
  if (auto written = found->second.write(line); !written) {
    return std::unexpected(temp_error(written.error()));
  }
  return {};
}

domain::Result<void> Reindexer::close_spills() {
  std::optional<OsError> failed;
  for (auto& [key, spill_file] : m_spills) {
    auto closed = spill_file.close();
    if (!closed && !failed) failed = closed.error();
  }
  m_spills.clear();
  if (failed) return std::unexpected(temp_error(*failed));
  return {};
}

// ---- pass 2 -------------------------------------------------------------------

// Feeds the sorter the sort lines of one input, read by `scan` (a missing
// input adds none).
domain::Result<void> feed_sorter(
    ExternalSorter& sorter,
    const std::function<Result<IndexScan>(const IndexLineVisitor&)>& scan_input, char marker,
    const fs::path& scratch) {
  std::optional<OsError> push_failed;
  Result<IndexScan> scan = scan_input([&](std::string_view line, std::uint64_t) {
    std::expected<HistoryIndexEntry, support::JsonError> entry =
        domain::deserialize_index_entry(line);
    if (!entry) return ScanStep::go_on;
    std::string sort_line = entry_key(*entry);
    sort_line.push_back(marker);
    if (marker == k_spill_marker) sort_line.append(line);
    auto pushed = sorter.push(std::move(sort_line));
    if (pushed) return ScanStep::go_on;
    push_failed = pushed.error();
    return ScanStep::stop;
  });
  if (!scan) return std::unexpected(std::move(scan).error());
  if (push_failed) return std::unexpected(io_error_at(scratch, *push_failed));
  return {};
}

// The segment opened for appending on its first new line, its cut-short
// last line repaired first.
class SegmentAppender {
 public:
  SegmentAppender(const PrivateDir& store, fs::path path)
      : m_store(store), m_path(std::move(path)) {}

  domain::Result<void> append(std::string_view line) {
    if (!m_fd.valid()) TRY(open());
    std::string bytes(line);
    bytes.push_back('\n');
    if (auto written = support::write_once(m_fd.get(), bytes); !written) {
      return std::unexpected(io_error_at(m_path, written.error()));
    }
    ++m_added;
    return {};
  }
  std::uint64_t added() const noexcept { return m_added; }

 private:
  domain::Result<void> open() {
    auto index_dir = m_store.make_subdir(k_index_dir_name);
    if (!index_dir) return std::unexpected(io_error_at(m_path, index_dir.error()));
    auto fd = open_store_append(*index_dir, m_path.filename().native());
    if (!fd) return std::unexpected(io_error_at(m_path, fd.error()));
    m_fd = std::move(*fd);
    if (auto repaired = repair_last_line(); !repaired) {
      return std::unexpected(io_error_at(m_path, repaired.error()));
    }
    return {};
  }

  // Other appenders hold this lock from their own check to their write, so
  // a line they are still writing is never taken for a torn one.
  std::expected<void, OsError> repair_last_line() {
    while (::flock(m_fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return std::unexpected(OsError::from_errno("flock"));
    }
    std::expected<void, OsError> result;
    struct stat info {};
    char last = '\n';
    if (::fstat(m_fd.get(), &info) != 0) {
      result = std::unexpected(OsError::from_errno("fstat"));
    } else if (info.st_size > 0 && ::pread(m_fd.get(), &last, 1, info.st_size - 1) != 1) {
      result = std::unexpected(OsError::from_errno("read"));
    } else if (last != '\n') {
      result = support::write_once(m_fd.get(), "\n");
    }
    ::flock(m_fd.get(), LOCK_UN);
    return result;
  }

  const PrivateDir& m_store;
  fs::path m_path;
  support::Fd m_fd;
  std::uint64_t m_added = 0;
};

domain::Result<void> Reindexer::index_segments() {
  std::vector<domain::SegmentKey> keys;
  std::error_code code;
  fs::directory_iterator entries(m_scratch, code);
  for (; !code && entries != fs::directory_iterator(); entries.increment(code)) {
    const std::string name = entries->path().filename().native();
    if (!support::is_valid_utf8(name)) continue;
    if (std::optional<domain::SegmentKey> key = domain::parse_segment_name(name)) {
      keys.push_back(*key);
    }
  }
  if (code) return std::unexpected(temp_error(OsError{code.value(), "readdir"}));
  std::stable_sort(keys.begin(), keys.end(), domain::segment_key_less);
  for (const domain::SegmentKey& key : keys) TRY(index_segment(key));
  return {};
}

domain::Result<void> Reindexer::index_segment(const domain::SegmentKey& key) {
  const std::string name = domain::segment_name(key);
  const fs::path spill_path = m_scratch / name;
  const fs::path segment = segment_path(m_store, key.kind, key.date);

  auto sort_dir = scratch_dir(m_scratch, "sort-" + std::to_string(next_sort_number()));
  if (!sort_dir) return std::unexpected(io_error_at(m_scratch, sort_dir.error()));
  ExternalSorter sorter(*sort_dir);
  TRY(feed_sorter(
      sorter, [&](const IndexLineVisitor& visit) { return scan_index_file(segment, 0, visit); },
      k_segment_marker, m_scratch));
  // The spill is ours, in our private scratch directory.
  TRY(feed_sorter(
      sorter,
      [&](const IndexLineVisitor& visit) -> Result<IndexScan> {
        auto fd = support::open_file(spill_path.native(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        if (!fd && fd.error().code == ENOENT) return IndexScan{false, 0};
        if (!fd) return std::unexpected(io_error_at(spill_path, fd.error()));
        return scan_index_fd(fd->get(), spill_path, 0, visit);
      },
      k_spill_marker, m_scratch));
  auto merged = sorter.finish();
  if (!merged) return std::unexpected(io_error_at(m_scratch, merged.error()));

  SegmentAppender appender(m_store_dir, segment);
  std::string previous_key;
  for (;;) {
    auto line = merged->next_line();
    if (!line) return std::unexpected(io_error_at(m_scratch, line.error()));
    if (!*line) break;
    const std::string_view sort_line = **line;
    const std::string_view sort_key = sort_line.substr(0, k_entry_key_size);
    if (sort_key == previous_key) continue;
    previous_key.assign(sort_key);
    if (sort_line[k_entry_key_size] == k_spill_marker) {
      TRY(appender.append(sort_line.substr(k_entry_key_size + 1)));
    }
  }
  if (appender.added() > 0) {
    m_report.entries_added += appender.added();
    m_report.segments.push_back({name, support::path_text(segment), appender.added()});
  }
  return {};
}

// The scratch directory goes on every return, success or failure.
class ScratchGuard {
 public:
  explicit ScratchGuard(fs::path path) : m_path(std::move(path)) {}
  ScratchGuard(const ScratchGuard&) = delete;
  ScratchGuard& operator=(const ScratchGuard&) = delete;
  ~ScratchGuard() { remove_tree(m_path); }

 private:
  fs::path m_path;
};

}  // namespace

domain::Result<ReindexReport> reindex_store(const fs::path& store, UnmigratedWarning& warning) {
  // A store that is not there has nothing to index, and we create nothing.
  TRY_ASSIGN(const std::optional<PrivateDir> store_dir, open_store_dir(store));
  if (!store_dir) return ReindexReport{};

  const std::string tag =
      "reindex-" + std::to_string(unix_now_seconds()) + "-" + std::to_string(next_scratch_number());
  auto scratch = tmp_dir(tag);
  if (!scratch) return std::unexpected(io_error_at(temp_root(), scratch.error()));
  const ScratchGuard guard(*scratch);

  TRY_ASSIGN(const std::vector<fs::path> projects, list_project_dirs(store));
  Reindexer reindexer(store, *store_dir, *scratch, warning);
  for (const fs::path& dir : projects) TRY(reindexer.read_project(dir));
  TRY(reindexer.close_spills());
  TRY(reindexer.index_segments());

  ReindexReport report = reindexer.take_report();
  std::stable_sort(report.unreadable.begin(), report.unreadable.end(),
                   [](const auto& a, const auto& b) { return a.path < b.path; });
  return report;
}

}  // namespace tallyforge::io
