// ExternalSorter: puts an unbounded stream of lines (byte strings without
// "\n") into ascending byte order with bounded memory, for reindexing the
// history store.
//
// Lines are buffered up to a memory budget (each charged its length plus 48
// bytes), then written as one sorted run file in the sorter's directory
// ("run-1", "run-2", ... in creation order, merged runs included). Runs are
// filed by level: when a level holds fan-in runs they are merged into one
// run of the next level, so the number of runs stays bounded while lines
// arrive. finish() reduces the runs to at most fan-in and returns a stream
// that merges them. Every line comes out, duplicates included, equal lines
// in the order of the runs that held them: deduplicating is the owner's job.
//
// The sorter owns its directory (which must exist and be the caller's
// private scratch space): destroying the sorter removes it with everything
// in it, also after a failure. Run files are created with O_EXCL|O_NOFOLLOW,
// mode 0600.
//
// Failures are OsError values; after one, the sorter is not used further.
// Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <vector>

#include "core/io/history/line_buffers.hpp"
#include "core/support/os_error.hpp"

namespace tallyforge::io {

struct SorterLimits {
  std::size_t memory_budget = 4 * 1024 * 1024;
  std::size_t fan_in = 16;
};

// Merges open run files by (line, run position); the stream of finish().
class MergedStream {
 public:
  MergedStream(MergedStream&&) noexcept = default;
  MergedStream& operator=(MergedStream&&) noexcept = default;

  // The next line without its "\n"; none at the end. The view lives until
  // the next call.
  std::expected<std::optional<std::string_view>, support::OsError> next_line();

 private:
  friend class ExternalSorter;
  struct Head {
    std::string line;
    std::size_t input = 0;
  };
  struct HeadAfter {
    bool operator()(const Head& a, const Head& b) const;
  };

  // Opens the runs and reads each one's first line.
  static std::expected<MergedStream, support::OsError> open(
      const std::vector<std::filesystem::path>& runs);
  std::expected<void, support::OsError> advance(std::size_t input);

  MergedStream() = default;
  std::vector<LineReader> m_inputs;
  std::priority_queue<Head, std::vector<Head>, HeadAfter> m_heap;
  std::string m_current;
};

class ExternalSorter {
 public:
  explicit ExternalSorter(std::filesystem::path dir, SorterLimits limits = {});
  ExternalSorter(const ExternalSorter&) = delete;
  ExternalSorter& operator=(const ExternalSorter&) = delete;
  ~ExternalSorter();

  std::expected<void, support::OsError> push(std::string line);
  std::expected<MergedStream, support::OsError> finish();

  const std::filesystem::path& dir() const noexcept { return m_dir; }
  // Run file paths by level (level 0 written from the buffer).
  const std::vector<std::vector<std::filesystem::path>>& levels() const noexcept {
    return m_levels;
  }
  std::uint64_t run_count() const noexcept { return m_run_count; }

 private:
  std::expected<void, support::OsError> flush_sorted_run();
  std::expected<std::filesystem::path, support::OsError> merge_sorted_runs(
      const std::vector<std::filesystem::path>& inputs);
  std::filesystem::path next_run_path();

  std::filesystem::path m_dir;
  std::vector<std::string> m_lines;
  std::vector<std::vector<std::filesystem::path>> m_levels;
  SorterLimits m_limits;
  std::size_t m_memory_used = 0;
  std::uint64_t m_run_count = 0;
};

}  // namespace tallyforge::io
