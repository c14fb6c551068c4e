// A classic two-phase external merge sort, shaped for a process that must
// stay small whatever the size of the store it reindexes.
//
// Phase one cuts the input into sorted runs of about the memory budget.
// Rather than waiting for the end to merge, runs are filed in levels like a
// binary counter in base fan-in: the fan-in-th run of a level is merged at
// once into one run of the next level. That bounds the number of run files
// (and of open descriptors at the end) by fan-in per level, whatever the
// input size, at the cost of every line being rewritten once per level it
// climbs. The final merge then reads at most fan-in runs through 64 KiB
// buffers each, keeping one line per run in a heap.
//
// Ties break on the run's position among the merge's inputs, and inputs are
// always given oldest first, so equal lines come out in the order they were
// pushed into runs: stable overall, which the owner relies on to keep the
// first of several equal keys.
#include "core/io/history/external_sort.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>

#include "core/io/history/scratch_dir.hpp"
#include "core/support/fs.hpp"

namespace tallyforge::io {
namespace {

namespace fs = std::filesystem;
using support::OsError;

constexpr std::size_t k_line_charge = 48;
constexpr std::size_t k_run_write_buffer = 8 * 1024;
constexpr std::size_t k_run_read_buffer = 64 * 1024;

std::expected<BufferedAppender, OsError> create_run(const fs::path& path) {
  auto fd = support::open_file(path.native(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) return std::unexpected(fd.error());
  return BufferedAppender(std::move(*fd), k_run_write_buffer);
}

std::expected<LineReader, OsError> open_run(const fs::path& path) {
  auto fd = support::open_file(path.native(), O_RDONLY | O_NOFOLLOW);
  if (!fd) return std::unexpected(fd.error());
  return LineReader(std::move(*fd), k_run_read_buffer);
}

std::string_view without_newline(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  return line;
}

}  // namespace

// ---- merged stream ------------------------------------------------------------

bool MergedStream::HeadAfter::operator()(const Head& a, const Head& b) const {
  // priority_queue keeps the greatest on top: "after" puts the smallest there.
  if (a.line != b.line) return a.line > b.line;
  return a.input > b.input;
}

std::expected<MergedStream, OsError> MergedStream::open(const std::vector<fs::path>& runs) {
  MergedStream stream;
  stream.m_inputs.reserve(runs.size());
  for (const fs::path& run : runs) {
    auto reader = open_run(run);
    if (!reader) return std::unexpected(reader.error());
    stream.m_inputs.push_back(std::move(*reader));
  }
  for (std::size_t input = 0; input < stream.m_inputs.size(); ++input) {
    if (auto read = stream.advance(input); !read) return std::unexpected(read.error());
  }
  return stream;
}

std::expected<void, OsError> MergedStream::advance(std::size_t input) {
  auto line = m_inputs[input].next();
  if (!line) return std::unexpected(line.error());
  if (*line) m_heap.push(Head{std::string(without_newline(**line)), input});
  return {};
}

std::expected<std::optional<std::string_view>, OsError> MergedStream::next_line() {
  if (m_heap.empty()) return std::nullopt;
  // top() is const: the line is copied out before the pop. A move through
  // const_cast would leave the heap holding an empty string for a moment,
  // harmless but not worth the cast.
  m_current = m_heap.top().line;
  const std::size_t input = m_heap.top().input;
  m_heap.pop();
  if (auto read = advance(input); !read) return std::unexpected(read.error());
  return std::string_view(m_current);
}

// ---- sorter -------------------------------------------------------------------

ExternalSorter::ExternalSorter(fs::path dir, SorterLimits limits)
    : m_dir(std::move(dir)), m_limits(limits) {}

ExternalSorter::~ExternalSorter() { remove_tree(m_dir); }

fs::path ExternalSorter::next_run_path() {
  ++m_run_count;
  return m_dir / ("run-" + std::to_string(m_run_count));
}

std::expected<void, OsError> ExternalSorter::push(std::string line) {
  m_memory_used += line.size() + k_line_charge;
  m_lines.push_back(std::move(line));
  if (m_memory_used >= m_limits.memory_budget) return flush_sorted_run();
  return {};
}

std::expected<void, OsError> ExternalSorter::flush_sorted_run() {
  if (m_lines.empty()) return {};
  std::stable_sort(m_lines.begin(), m_lines.end());
  const fs::path path = next_run_path();
  auto run = create_run(path);
  if (!run) return std::unexpected(run.error());
  for (const std::string& line : m_lines) {
    if (auto written = run->write(line); !written) return written;
    if (auto written = run->write("\n"); !written) return written;
  }
  if (auto closed = run->close(); !closed) return closed;
  // Give the buffer's storage back: the next run refills it from empty.
  std::vector<std::string>().swap(m_lines);
  m_memory_used = 0;

  fs::path filed = path;
  for (std::size_t level = 0;; ++level) {
    if (level == m_levels.size()) m_levels.emplace_back();
    m_levels[level].push_back(filed);
    if (m_levels[level].size() < m_limits.fan_in) return {};
    std::vector<fs::path> inputs;
    inputs.swap(m_levels[level]);
    auto merged = merge_sorted_runs(inputs);
    if (!merged) return std::unexpected(merged.error());
    filed = std::move(*merged);
  }
}

std::expected<fs::path, OsError> ExternalSorter::merge_sorted_runs(
    const std::vector<fs::path>& inputs) {
  const fs::path path = next_run_path();
  auto out = create_run(path);
  if (!out) return std::unexpected(out.error());
  {
    auto stream = MergedStream::open(inputs);
    if (!stream) return std::unexpected(stream.error());
    for (;;) {
      auto line = stream->next_line();
      if (!line) return std::unexpected(line.error());
      if (!*line) break;
      if (auto written = out->write(**line); !written) return std::unexpected(written.error());
      if (auto written = out->write("\n"); !written) return std::unexpected(written.error());
    }
  }
  if (auto closed = out->close(); !closed) return std::unexpected(closed.error());
  for (const fs::path& input : inputs) {
    if (::unlink(input.c_str()) != 0) return std::unexpected(OsError::from_errno("unlink"));
  }
  return path;
}

std::expected<MergedStream, OsError> ExternalSorter::finish() {
  if (auto flushed = flush_sorted_run(); !flushed) return std::unexpected(flushed.error());
  std::deque<fs::path> queue;
  for (const std::vector<fs::path>& level : m_levels)
    queue.insert(queue.end(), level.begin(), level.end());
  m_levels.clear();
  while (queue.size() > m_limits.fan_in) {
    std::vector<fs::path> inputs(queue.begin(),
                                 queue.begin() + static_cast<std::ptrdiff_t>(m_limits.fan_in));
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(m_limits.fan_in));
    auto merged = merge_sorted_runs(inputs);
    if (!merged) return std::unexpected(merged.error());
    queue.push_back(std::move(*merged));
  }
  return MergedStream::open(std::vector<fs::path>(queue.begin(), queue.end()));
}

}  // namespace tallyforge::io
