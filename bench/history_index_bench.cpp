// Reading one index line, as `history list` does for every line of every
// segment in its window: the reader for the writer's own shape next to the
// general JSON reader it falls back to, on a run entry and an event entry as
// the store writes them.
#include <benchmark/benchmark.h>

#include <string>

#include "core/domain/history/history_index.hpp"

namespace {

using namespace tallyforge::domain;

std::string index_bench_line(bool run) {
  const SessionPath path = *make_session_path("project3", "bench1234-20261216T003320Z-2234");
  const HistoryId id = *parse_history_id("01a27c44-94c9-7018-86a0-0000000186a0");
  HistoryIndexEntry entry =
      run ? HistoryIndexEntry(RunIndexEntry{"1.0",
                                            id,
                                            path,
                                            "bench1234-20261216T003320Z-2234",
                                            "bench1234",
                                            "project3",
                                            "claude-code",
                                            {},
                                            "2026-12-16T00:33:21Z",
                                            LineLocator{123456, 612}})
          : HistoryIndexEntry(EventIndexEntry{
                "1.0", id, 3, path, "project3", "claude-code", {}, LineLocator{123456, 301}});
  std::string line;
  serialize_index_entry(entry, line);
  return line;
}

void BM_IndexLine(benchmark::State& state, bool run, bool general) {
  const std::string line = index_bench_line(run);
  for (auto _ : state) {
    auto entry = general ? deserialize_index_entry_json(line) : deserialize_index_entry(line);
    benchmark::DoNotOptimize(entry);
  }
}

BENCHMARK_CAPTURE(BM_IndexLine, run_written_shape, true, false);
BENCHMARK_CAPTURE(BM_IndexLine, run_general_reader, true, true);
BENCHMARK_CAPTURE(BM_IndexLine, event_written_shape, false, false);
BENCHMARK_CAPTURE(BM_IndexLine, event_general_reader, false, true);

}  // namespace
