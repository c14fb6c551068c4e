// The read side of the history store: the primitives every `history`
// command reads the store with (listing, lookup, watch, clear, migrate,
// reindex). The layout is history_store.hpp's; the line records are
// core/domain/history's, and nothing here parses a line kind of its own.
//
//   list_segments / segment_path      the dated segments of <store>/.index.d
//   scan_index_file (+ typed forms)   the complete lines of a segment or of a
//                                     legacy flat index, from a byte offset
//   read_line_at / find_run_line      one session line by its locator, and
//                                     the run line of a history id
//   read_session_lines                the usable lines of a whole session file
//   select_project_dirs, list_project_dirs, list_session_files,
//   read_dir_entries                  the store's directories and files
//   refuse_index_dir_entry            a legacy entry naming a path inside
//                                     .index.d, turned into its error
//   sort_events_by_index              the order of a run's events
//
// Readers run while `run` processes append to the same files, without locks,
// so each one takes complete lines only: the scans stop at a last line
// without its "\n" (a line still being written), read_line_at checks that a
// locator ends on a "\n" inside the file before it parses, and lines that do
// not parse are skipped without a message. A file that does not exist is
// passed over; so is one that is no regular file of the user's with one
// link, or a directory of the store that is no directory, each with one
// warning (store_access.hpp, which opens every file and directory here); a
// project directory that is the user's link is followed when it passes the
// store's rule for links; a directory of the store that is another user's
// or open to others' writes, or a link that does not pass, is refused; any
// other failed access is HistoryAccess ("could not access history under
// `{path}`: {error}", io_error_at).
//
// read_session_lines is the one reader that speaks: a session file holding
// legacy whole-record lines makes it print, once per process, a warning
// naming that file (UnmigratedWarning; `history migrate` shares the flag),
// and a line past its limit is passed over with a warning naming it.
//
// Nothing here writes, locks or repairs a file. The functions are
// thread-safe; UnmigratedWarning's flag is an atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/errors.hpp"
#include "core/domain/history/history_id.hpp"
#include "core/domain/history/history_index.hpp"
#include "core/domain/history/history_legacy_index.hpp"
#include "core/domain/history/history_line.hpp"
#include "core/domain/history/history_paths.hpp"
#include "core/domain/history/history_time.hpp"
#include "core/domain/interpret/action_event.hpp"
#include "core/support/fs.hpp"
#include "core/support/os_error.hpp"

namespace tallyforge::io {

using domain::Result;

// The store's directory of dated index segments.
inline constexpr std::string_view k_index_dir_name = ".index.d";

// Lines are read through a buffer of this size; a locator read through a
// smaller one, since it touches one line.
inline constexpr std::size_t k_scan_buffer_size = 64 * 1024;
inline constexpr std::size_t k_locator_buffer_size = 8 * 1024;

// HistoryAccess for a path: its display text (invalid UTF-8 as U+FFFD) and
// the error.
domain::CoreError io_error_at(const std::filesystem::path& path, const domain::SystemError& error);
domain::CoreError io_error_at(const std::filesystem::path& path, const support::OsError& error);

// ---- segments -------------------------------------------------------------

struct SegmentFile {
  domain::UtcDate day;
  domain::SegmentKind kind = domain::SegmentKind::runs;
  std::filesystem::path path;  // <store>/.index.d/<name>

  friend bool operator==(const SegmentFile&, const SegmentFile&) = default;
};

// By day, then runs before events, then path component by component.
bool segment_file_less(const SegmentFile& a, const SegmentFile& b);

// Every file of <store>/.index.d whose name is a segment name (a UTF-8 name,
// "runs-" or "events-", a real day, ".ndjson"; the file type is not looked
// at), oldest day first. No store or no .index.d: the empty list.
Result<std::vector<SegmentFile>> list_segments(const std::filesystem::path& store);

// <store>/.index.d/runs-YYYY-MM-DD.ndjson (or events-...).
std::filesystem::path segment_path(const std::filesystem::path& store, domain::SegmentKind kind,
                                   domain::UtcDate day);

// ---- index files ------------------------------------------------------------

enum class ScanStep : std::uint8_t { go_on, stop };

// One complete, non-blank line of an index file, less its "\n", and the
// byte offset just past its "\n".
using IndexLineVisitor = std::function<ScanStep(std::string_view line, std::uint64_t end)>;

struct IndexScan {
  bool file_found = false;
  // Just past the last line handed to the visitor (the one that stopped the
  // scan, or the last complete line of the file); `from` when there was none
  // or the file is missing.
  std::uint64_t end = 0;
};

// Reads the complete lines of the file from byte `from` on, up to the first
// piece without a "\n". Lines of only tab, line feed, form feed, carriage
// return and space are skipped (they still move `end`). A missing file gives
// {false, from}; any other failure to open, position or read: HistoryAccess
// for the file.
Result<IndexScan> scan_index_file(const std::filesystem::path& file, std::uint64_t from,
                                  const IndexLineVisitor& visit);
// The same over a file already open (`file` names it in errors).
Result<IndexScan> scan_index_fd(int fd, const std::filesystem::path& file, std::uint64_t from,
                                const IndexLineVisitor& visit);

// The same, each line parsed as the file's record; lines that do not parse
// are skipped. The visitor gets the record and the offset past its line.
Result<IndexScan> scan_segment(
    const std::filesystem::path& file, std::uint64_t from,
    const std::function<ScanStep(domain::HistoryIndexEntry, std::uint64_t end)>& visit);
Result<IndexScan> scan_legacy_index(
    const std::filesystem::path& file, std::uint64_t from,
    const std::function<ScanStep(domain::LegacyIndexEntry, std::uint64_t end)>& visit);
Result<IndexScan> scan_legacy_event_index(
    const std::filesystem::path& file, std::uint64_t from,
    const std::function<ScanStep(domain::LegacyEventIndexEntry, std::uint64_t end)>& visit);

// <store>/.index.jsonl and <store>/.event-index.jsonl.
std::filesystem::path legacy_run_index_path(const std::filesystem::path& store);
std::filesystem::path legacy_event_index_path(const std::filesystem::path& store);

// A legacy path passes; a path inside .index.d becomes HistoryAccess at
// <store>/<its text> with "a legacy index entry names this path inside
// `.index.d/`, which holds index segments and no session a released core
// wrote; it is refused".
Result<domain::LegacyPath> refuse_index_dir_entry(const std::filesystem::path& store,
                                                  const domain::LegacySessionPath& path);

// ---- session files ----------------------------------------------------------

// The session line framed by the locator, or none whenever the range does
// not hold exactly one complete valid line (file missing, range past the
// end or overflowing, last byte not "\n", zero length, a line that does not
// read or is followed by more than space, tab, "\n" and "\r"). Never fails.
std::optional<domain::HistoryLine> read_line_at(const std::filesystem::path& session_file,
                                                domain::LineLocator locator);
// The same in the session file open at `fd`.
std::optional<domain::HistoryLine> read_line_at(int fd, domain::LineLocator locator);

// The run line of `history_id`: tried at the locator first (none, or a
// length of 0, skips that), then by scanning the complete lines of the file.
// A missing file gives none; any other failed access, HistoryAccess.
Result<std::optional<domain::HistoryRunRecord>> find_run_line(
    const std::filesystem::path& session_file, const domain::HistoryId& history_id,
    std::optional<domain::LineLocator> locator);
// The same in the session file open at `fd`.
Result<std::optional<domain::HistoryRunRecord>> find_run_line(
    int fd, const std::filesystem::path& session_file, const domain::HistoryId& history_id,
    std::optional<domain::LineLocator> locator);

// The once-per-process warning about legacy lines that `history migrate`
// would convert. The process-wide instance prints through write_warning;
// tests make their own with a sink.
class UnmigratedWarning {
 public:
  using Sink = std::function<void(std::string_view text)>;
  explicit UnmigratedWarning(Sink sink);

  // The first call prints "skipped unmigrated history lines in `{path}`; run
  // `tallyforge history migrate`" (after the "tallyforge: warning: " the sink
  // adds) and returns true; every later call prints nothing.
  bool warn(const std::filesystem::path& session_file);
  bool warned() const noexcept { return m_warned.load(); }

 private:
  Sink m_sink;
  std::atomic<bool> m_warned{false};
};

UnmigratedWarning& process_unmigrated_warning();

// One line's verdict: a current line, or none. A JSON value that is not an
// object with a string "type" is a legacy line: `unmigrated` is set. A line
// that is not JSON, or of another type, or refused by the line readers,
// counts for nothing.
std::optional<domain::HistoryLine> classify_history_line(std::string_view line, bool& unmigrated);

// The next line of a whole session file's text from byte `at`, which moves
// past it: lines end at "\n" (a "\r" before it dropped); a last line without
// "\n" counts too. Call while `at < text.size()`.
std::string_view take_session_line(std::string_view text, std::size_t& at);

// The longest session line read_session_lines takes, its "\n" not counted:
// far past any run or event line the store writes, and what bounds the
// memory of reading a session file of any size.
inline constexpr std::size_t k_session_line_limit = std::size_t{16} << 20;

// Hands the usable lines of the session file open at `fd` (named
// `session_file` in messages) to `visit`, in file order until it stops the
// read, holding one line at a time: lines end at "\n" (a "\r" before it
// dropped; a last line without "\n" counts too), blank ones (Unicode white
// space) skipped, each classified. A line longer than `line_limit` is passed over with the
// warning "passing over line {n} of `{path}` in the history store: it is
// longer than {limit} bytes". Warns when it met a legacy line. A failed
// read, or a line that is not UTF-8 ("the file is not valid UTF-8": lines
// cut out of such a file could not be trusted to be the lines that were
// written), is HistoryAccess for the file.
Result<void> read_session_lines(support::Fd fd, const std::filesystem::path& session_file,
                                const std::function<ScanStep(domain::HistoryLine)>& visit,
                                UnmigratedWarning& warning = process_unmigrated_warning(),
                                std::size_t line_limit = k_session_line_limit);

// ---- directories ------------------------------------------------------------

// Every entry of the directory, in the order it yields them.
Result<std::vector<std::filesystem::directory_entry>> read_dir_entries(
    const std::filesystem::path& dir);

// The directories directly under the store, .index.d left out, sorted; a
// link to a directory counts as one (the user's moved project).
Result<std::vector<std::filesystem::path>> list_project_dirs(const std::filesystem::path& store);

// Without a slug, list_project_dirs; with one, <store>/<slug> unless the
// slug is empty, ".", "..", ".index.d" or holds "/", ":" or "\". A store that
// cannot be looked at gives the empty list.
Result<std::vector<std::filesystem::path>> select_project_dirs(
    const std::filesystem::path& store, const std::optional<std::string>& project_slug);

// The entries of a project directory whose name ends in ".jsonl" after a
// non-empty stem not starting that dot, in directory order; their type is
// not looked at. A missing directory is HistoryAccess; one passed over has
// none.
Result<std::vector<std::filesystem::path>> list_session_files(
    const std::filesystem::path& project_dir);

// ---- events -----------------------------------------------------------------

// Stable, ascending by index.
void sort_events_by_index(std::vector<domain::ActionEvent>& events);

}  // namespace tallyforge::io
