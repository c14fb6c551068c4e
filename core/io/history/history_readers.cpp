// Readers of files that other processes append to while we read, without
// locks. The whole design follows from the writers' one promise (see
// history_files.hpp): every line goes out whole, "\n" included, in one
// append. So a reader never has to guess: a line with its "\n" is complete
// and final, a tail without one is a line still being written (or the torn
// end of a killed writer, which the next appender repairs) and is left for a
// later read. Scans therefore stop at the first piece without a "\n", and
// report the offset past the last complete line, which `history watch`
// keeps as its position.
//
// A locator is only a hint: it was taken when the line was written, and the
// file may since have been rewritten by `history migrate`. read_line_at
// checks that the range ends on a "\n" inside the file and that it frames
// exactly one valid line before trusting it; find_run_line falls back to a
// scan whenever it does not give the wanted run.
//
// read_session_lines differs from the scans on purpose: it reads a whole
// file for `history show`, so it takes an unterminated last line too, and it
// is where legacy whole-record lines are noticed. It holds one line at a
// time, and never one past its limit, however large the file: a session
// file is as large as its runs made it, or as whoever wrote it wished.

#include "core/io/history/history_readers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "core/io/history/line_buffers.hpp"
#include "core/io/history/store_access.hpp"
#include "core/io/printer.hpp"
#include "core/support/fs.hpp"
#include "core/support/json/json_read.hpp"
#include "core/support/text/trim.hpp"
#include "core/support/text/utf8.hpp"

namespace tallyforge::io {
namespace {

namespace fs = std::filesystem;
using domain::CoreError;
using domain::HistoryLine;
using domain::SystemError;

constexpr std::string_view k_not_utf8 = "the file is not valid UTF-8";

constexpr std::string_view k_index_dir_refusal =
    "a legacy index entry names this path inside `.index.d/`, which holds index segments and no "
    "session a released core wrote; it is refused";

// Only the ASCII white space the index writers could have left.
bool is_index_blank(std::string_view line) {
  return line.find_first_not_of(" \t\n\f\r") == std::string_view::npos;
}

SystemError system_error(const std::error_code& code) {
  return SystemError::from_errno(code.value());
}

ssize_t read_retrying(int fd, char* data, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(fd, data, size);
    if (got >= 0 || errno != EINTR) return got;
  }
}

ssize_t pread_retrying(int fd, char* data, std::size_t size, std::uint64_t offset) {
  for (;;) {
    const ssize_t got = ::pread(fd, data, size, static_cast<off_t>(offset));
    if (got >= 0 || errno != EINTR) return got;
  }
}

// Exactly `size` bytes at `offset`, or none (an error or an early end).
std::optional<std::string> read_range(int fd, std::uint64_t offset, std::uint64_t size) {
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t want = std::min(bytes.size() - done, k_locator_buffer_size);
    const ssize_t got = pread_retrying(fd, bytes.data() + done, want, offset + done);
    if (got <= 0) return std::nullopt;
    done += static_cast<std::size_t>(got);
  }
  return bytes;
}

// The scan of a file the store's opener gave: none is a missing file.
Result<IndexScan> scan_opened(Result<std::optional<support::Fd>> opened, const fs::path& file,
                              std::uint64_t from, const IndexLineVisitor& visit) {
  if (!opened) return std::unexpected(std::move(opened).error());
  if (!*opened) return IndexScan{false, from};
  return scan_index_fd((*opened)->get(), file, from, visit);
}

// The legacy flat indexes lie in the store directory itself, which is
// opened by its own rule.
template <class Entry>
Result<IndexScan> scan_legacy_records(const fs::path& file, std::uint64_t from,
                                      std::expected<Entry, std::string> (*parse)(std::string_view),
                                      const std::function<ScanStep(Entry, std::uint64_t)>& visit) {
  return scan_opened(open_store_root_file(file), file, from,
                     [&](std::string_view line, std::uint64_t end) {
                       std::expected<Entry, std::string> entry = parse(line);
                       if (!entry) return ScanStep::go_on;
                       return visit(std::move(*entry), end);
                     });
}

std::expected<domain::HistoryIndexEntry, std::string> parse_segment_line(std::string_view line) {
  std::expected<domain::HistoryIndexEntry, support::JsonError> entry =
      domain::deserialize_index_entry(line);
  if (!entry) return std::unexpected(entry.error().message);
  return std::move(*entry);
}

bool has_jsonl_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "jsonl";
}

}  // namespace

CoreError io_error_at(const fs::path& path, const SystemError& error) {
  return CoreError::history_access(support::path_text(path), error);
}

CoreError io_error_at(const fs::path& path, const support::OsError& error) {
  return io_error_at(path, SystemError::from_os_error(error));
}

// ---- segments -------------------------------------------------------------

bool segment_file_less(const SegmentFile& a, const SegmentFile& b) {
  if (a.day != b.day) return a.day < b.day;
  if (a.kind != b.kind) return a.kind < b.kind;
  return a.path < b.path;
}

Result<std::vector<SegmentFile>> list_segments(const fs::path& store) {
  Result<std::optional<PrivateDir>> root = open_store_dir(store);
  if (!root) return std::unexpected(std::move(root).error());
  if (!*root) return std::vector<SegmentFile>();
  const fs::path dir = store / k_index_dir_name;
  Result<std::optional<PrivateDir>> index_dir = open_store_subdir(dir);
  if (!index_dir) return std::unexpected(std::move(index_dir).error());
  if (!*index_dir) return std::vector<SegmentFile>();
  std::vector<SegmentFile> segments;
  for (const std::string& name : (*index_dir)->names()) {
    if (!support::is_valid_utf8(name)) continue;
    std::optional<domain::SegmentKey> key = domain::parse_segment_name(name);
    if (!key) continue;
    segments.push_back(SegmentFile{key->date, key->kind, dir / name});
  }
  std::stable_sort(segments.begin(), segments.end(), segment_file_less);
  return segments;
}

fs::path segment_path(const fs::path& store, domain::SegmentKind kind, domain::UtcDate day) {
  return store / k_index_dir_name / domain::segment_name(kind, day);
}

// ---- index files ------------------------------------------------------------

Result<IndexScan> scan_index_file(const fs::path& file, std::uint64_t from,
                                  const IndexLineVisitor& visit) {
  return scan_opened(open_store_file(file), file, from, visit);
}

Result<IndexScan> scan_index_fd(int fd, const fs::path& file, std::uint64_t from,
                                const IndexLineVisitor& visit) {
  if (::lseek(fd, static_cast<off_t>(from), SEEK_SET) < 0) {
    return std::unexpected(io_error_at(file, SystemError::from_errno(errno)));
  }
  std::string buffer(k_scan_buffer_size, '\0');
  std::string carry;  // the start of a line that spans two reads
  std::uint64_t line_start = from;
  for (;;) {
    const ssize_t got = read_retrying(fd, buffer.data(), buffer.size());
    if (got < 0) return std::unexpected(io_error_at(file, SystemError::from_errno(errno)));
    if (got == 0) break;
    const std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
    std::size_t at = 0;
    for (;;) {
      const std::size_t newline = chunk.find('\n', at);
      if (newline == std::string_view::npos) {
        carry.append(chunk.substr(at));
        break;
      }
      std::string_view line = chunk.substr(at, newline - at);
      if (!carry.empty()) {
        carry.append(line);
        line = carry;
      }
      const std::uint64_t end = line_start + line.size() + 1;
      line_start = end;
      at = newline + 1;
      if (!is_index_blank(line) && visit(line, end) == ScanStep::stop) return IndexScan{true, end};
      carry.clear();
    }
  }
  return IndexScan{true, line_start};
}

Result<IndexScan> scan_segment(
    const fs::path& file, std::uint64_t from,
    const std::function<ScanStep(domain::HistoryIndexEntry, std::uint64_t)>& visit) {
  return scan_index_file(file, from, [&](std::string_view line, std::uint64_t end) {
    std::expected<domain::HistoryIndexEntry, std::string> entry = parse_segment_line(line);
    if (!entry) return ScanStep::go_on;
    return visit(std::move(*entry), end);
  });
}

Result<IndexScan> scan_legacy_index(
    const fs::path& file, std::uint64_t from,
    const std::function<ScanStep(domain::LegacyIndexEntry, std::uint64_t)>& visit) {
  return scan_legacy_records<domain::LegacyIndexEntry>(
      file, from, domain::deserialize_legacy_index_entry, visit);
}

Result<IndexScan> scan_legacy_event_index(
    const fs::path& file, std::uint64_t from,
    const std::function<ScanStep(domain::LegacyEventIndexEntry, std::uint64_t)>& visit) {
  return scan_legacy_records<domain::LegacyEventIndexEntry>(
      file, from, domain::deserialize_legacy_event_index_entry, visit);
}

fs::path legacy_run_index_path(const fs::path& store) {
  return store / domain::k_legacy_run_index_file;
}

fs::path legacy_event_index_path(const fs::path& store) {
  return store / domain::k_legacy_event_index_file;
}

Result<domain::LegacyPath> refuse_index_dir_entry(const fs::path& store,
                                                  const domain::LegacySessionPath& path) {
  if (const auto* legacy = std::get_if<domain::LegacyPath>(&path)) return *legacy;
  const std::string& text = std::get<domain::PathInIndexDir>(path).text;
  return std::unexpected(
      io_error_at(store / text, SystemError::from_message(std::string(k_index_dir_refusal))));
}

// ---- session files ----------------------------------------------------------

std::optional<HistoryLine> read_line_at(int fd, domain::LineLocator locator) {
  if (locator.length == 0) return std::nullopt;
  if (locator.offset > std::numeric_limits<std::uint64_t>::max() - locator.length) {
    return std::nullopt;
  }
  const std::uint64_t end = locator.offset + locator.length;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_size < 0 ||
      static_cast<std::uint64_t>(info.st_size) < end) {
    return std::nullopt;
  }
  char last = 0;
  if (pread_retrying(fd, &last, 1, end - 1) != 1 || last != '\n') return std::nullopt;
  std::optional<std::string> bytes = read_range(fd, locator.offset, locator.length);
  if (!bytes) return std::nullopt;
  std::expected<HistoryLine, std::string> line = domain::parse_history_line(*bytes);
  if (!line) return std::nullopt;
  return std::move(*line);
}

std::optional<HistoryLine> read_line_at(const fs::path& session_file, domain::LineLocator locator) {
  Result<std::optional<support::Fd>> fd = open_store_file(session_file);
  if (!fd || !*fd) return std::nullopt;
  return read_line_at((*fd)->get(), locator);
}

Result<std::optional<domain::HistoryRunRecord>> find_run_line(
    const fs::path& session_file, const domain::HistoryId& history_id,
    std::optional<domain::LineLocator> locator) {
  Result<std::optional<support::Fd>> fd = open_store_file(session_file);
  if (!fd) return std::unexpected(std::move(fd).error());
  if (!*fd) return std::nullopt;
  return find_run_line((*fd)->get(), session_file, history_id, locator);
}

Result<std::optional<domain::HistoryRunRecord>> find_run_line(
    int fd, const fs::path& session_file, const domain::HistoryId& history_id,
    std::optional<domain::LineLocator> locator) {
  auto wanted = [&](const HistoryLine& line) {
    const auto* run = std::get_if<domain::HistoryRunRecord>(&line);
    return run != nullptr && run->history_id == history_id;
  };
  if (locator && locator->length != 0) {
    std::optional<HistoryLine> line = read_line_at(fd, *locator);
    if (line && wanted(*line)) return std::get<domain::HistoryRunRecord>(std::move(*line));
  }
  std::optional<domain::HistoryRunRecord> found;
  Result<IndexScan> scan =
      scan_index_fd(fd, session_file, 0, [&](std::string_view text, std::uint64_t) {
        std::expected<HistoryLine, std::string> line = domain::parse_history_line(text);
        if (!line || !wanted(*line)) return ScanStep::go_on;
        found = std::get<domain::HistoryRunRecord>(std::move(*line));
        return ScanStep::stop;
      });
  if (!scan) return std::unexpected(std::move(scan).error());
  return found;
}

UnmigratedWarning::UnmigratedWarning(Sink sink) : m_sink(std::move(sink)) {}

bool UnmigratedWarning::warn(const fs::path& session_file) {
  if (m_warned.exchange(true)) return false;
  m_sink("skipped unmigrated history lines in `" + support::path_text(session_file) +
         "`; run `tallyforge history migrate`");
  return true;
}

UnmigratedWarning& process_unmigrated_warning() {
  static UnmigratedWarning warning([](std::string_view text) { write_warning(text); });
  return warning;
}

std::optional<HistoryLine> classify_history_line(std::string_view line, bool& unmigrated) {
  support::JsonReadOptions options;
  options.allow_duplicate_keys = true;
  std::expected<nlohmann::json, support::JsonError> value = support::parse_json(line, options);
  if (!value) return std::nullopt;
  auto type = value->is_object() ? value->find("type") : value->end();
  if (!value->is_object() || type == value->end() || !type->is_string()) {
    unmigrated = true;
    return std::nullopt;
  }
  std::expected<HistoryLine, std::string> parsed =
      domain::parse_history_line_value(std::move(*value));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::string_view take_session_line(std::string_view text, std::size_t& at) {
  const std::size_t newline = text.find('\n', at);
  if (newline == std::string_view::npos) {
    const std::string_view line = text.substr(at);
    at = text.size();
    return line;
  }
  std::string_view line = text.substr(at, newline - at);
  if (line.ends_with('\r')) line.remove_suffix(1);
  at = newline + 1;
  return line;
}

Result<void> read_session_lines(support::Fd fd, const fs::path& session_file,
                                const std::function<ScanStep(HistoryLine)>& visit,
                                UnmigratedWarning& warning, std::size_t line_limit) {
  LineReader reader(std::move(fd), k_scan_buffer_size, line_limit);
  bool unmigrated = false;
  for (std::uint64_t number = 1;; ++number) {
    auto next = reader.next();
    if (!next) return std::unexpected(io_error_at(session_file, next.error()));
    if (!*next) break;
    if (reader.overlong()) {
      write_warning("passing over line " + std::to_string(number) + " of `" +
                    support::path_text(session_file) +
                    "` in the history store: it is longer than " + std::to_string(line_limit) +
                    " bytes");
      continue;
    }
    std::string_view line = **next;
    if (line.ends_with('\n')) {
      line.remove_suffix(1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    if (!support::is_valid_utf8(line)) {
      return std::unexpected(
          io_error_at(session_file, SystemError::from_message(std::string(k_not_utf8))));
    }
    if (support::trim_white_space(line).empty()) continue;
    std::optional<HistoryLine> parsed = classify_history_line(line, unmigrated);
    if (parsed && visit(std::move(*parsed)) == ScanStep::stop) break;
  }
  if (unmigrated) warning.warn(session_file);
  return {};
}

// ---- directories ------------------------------------------------------------

Result<std::vector<fs::directory_entry>> read_dir_entries(const fs::path& dir) {
  std::error_code code;
  fs::directory_iterator entries(dir, code);
  std::vector<fs::directory_entry> result;
  for (; !code && entries != fs::directory_iterator(); entries.increment(code)) {
    result.push_back(*entries);
  }
  if (code) return std::unexpected(io_error_at(dir, system_error(code)));
  return result;
}

Result<std::vector<fs::path>> list_project_dirs(const fs::path& store) {
  Result<std::optional<PrivateDir>> root = open_store_dir(store);
  if (!root) return std::unexpected(std::move(root).error());
  if (!*root) return std::unexpected(io_error_at(store, SystemError::from_errno(ENOENT)));
  std::vector<fs::path> dirs;
  for (const std::string& name : (*root)->names()) {
    if (name == k_index_dir_name) continue;
    struct stat info {};
    if (::fstatat((*root)->fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A link to a directory is the user's moved project: it is opened by
    // the store's rule for links (find_store_subdir), which refuses one
    // that does not pass. A link to anything else is no project.
    if (S_ISLNK(info.st_mode) && ::fstatat((*root)->fd(), name.c_str(), &info, 0) != 0) continue;
    if (S_ISDIR(info.st_mode)) dirs.push_back(store / name);
  }
  std::stable_sort(dirs.begin(), dirs.end());
  return dirs;
}

Result<std::vector<fs::path>> select_project_dirs(const fs::path& store,
                                                  const std::optional<std::string>& project_slug) {
  struct stat info {};
  if (::stat(store.c_str(), &info) != 0) return std::vector<fs::path>();
  if (!project_slug) return list_project_dirs(store);
  const std::string& slug = *project_slug;
  if (slug.empty() || slug == "." || slug == ".." || slug == k_index_dir_name ||
      slug.find_first_of("/:\\") != std::string::npos) {
    return std::vector<fs::path>();
  }
  return std::vector<fs::path>{store / slug};
}

Result<std::vector<fs::path>> list_session_files(const fs::path& project_dir) {
  Result<std::optional<PrivateDir>> dir = open_store_subdir(project_dir);
  if (!dir) return std::unexpected(std::move(dir).error());
  std::vector<fs::path> files;
  if (!*dir) {
    // Passed over, or missing, which a command naming the project must hear.
    struct stat info {};
    if (::lstat(project_dir.c_str(), &info) != 0) {
      return std::unexpected(io_error_at(project_dir, SystemError::from_errno(errno)));
    }
    return files;
  }
  for (const std::string& name : (*dir)->names()) {
    if (has_jsonl_extension(name)) files.push_back(project_dir / name);
  }
  return files;
}

// ---- events -----------------------------------------------------------------

void sort_events_by_index(std::vector<domain::ActionEvent>& events) {
  std::stable_sort(
      events.begin(), events.end(),
      [](const domain::ActionEvent& a, const domain::ActionEvent& b) { return a.index < b.index; });
}

}  // namespace tallyforge::io
