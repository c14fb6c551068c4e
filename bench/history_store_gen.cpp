// Writes a synthetic history store for bench/history_read.sh through the
// store's own writers (session-file appends and dated index entries), so the
// files are exactly what `run --history` leaves: RUNS runs spread evenly
// over the last DAYS days (today included), EVENTS tool events before each
// run line, SESSIONS sessions over PROJECTS projects. Version 7 ids are made
// for the day each run is placed on, so the dated index puts it there.
//
// Usage: history_store_gen STORE [RUNS DAYS EVENTS SESSIONS PROJECTS]
//        (defaults 100000 100 5 2000 10); prints one history id and one
//        session name for the script to look up.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "core/domain/history/history_index.hpp"
#include "core/domain/history/history_line.hpp"
#include "core/domain/history/history_paths.hpp"
#include "core/io/history/history_files.hpp"
#include "core/io/history/history_store.hpp"
#include "core/io/history/store_access.hpp"
#include "core/support/time/utc_time.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tallyforge;

// Lays out a version 7 id: 48 bits of milliseconds first, so ids sort by time, then the counter in
// place of random bits. The counter makes ids unique when two runs share a millisecond.
// Milliseconds 0x0123456789ab with counter 0x1001 give 01234567-89ab-7001-8001-000000001001.
domain::HistoryId id_at(std::uint64_t millis, std::uint64_t counter) {
  char text[64];
  // The literal 7 is the version digit and the literal 8 sets the variant bits. The two groups
  // that hold them carry the counter's low 24 bits, upper half first, so ids of the same
  // millisecond sort by counter; the last group repeats the counter in full.
  std::snprintf(text, sizeof text, "%08llx-%04llx-7%03llx-8%03llx-%012llx",
                static_cast<unsigned long long>(millis >> 16),
                static_cast<unsigned long long>(millis & 0xffff),
                static_cast<unsigned long long>((counter >> 12) & 0xfff),
                static_cast<unsigned long long>(counter & 0xfff),
                static_cast<unsigned long long>(counter));
  return *domain::parse_history_id(text);
}

// Text that is no number reads as 0, not as the fallback, which applies only to an absent
// argument.
std::uint64_t arg(int argc, char** argv, int at, std::uint64_t fallback) {
  return argc > at ? std::strtoull(argv[at], nullptr, 10) : fallback;
}

int fail(const support::OsError& error) {
  std::cerr << "history_store_gen: " << error.text() << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: history_store_gen STORE [RUNS DAYS EVENTS SESSIONS PROJECTS]\n";
    return 2;
  }
  const fs::path store = argv[1];
  auto store_dir = io::make_store_dir(store);
  if (!store_dir) return fail(store_dir.error());
  const std::uint64_t runs = arg(argc, argv, 2, 100'000);
  // Days, sessions and projects are used as divisors below, hence the floor of 1. Runs and events
  // may be 0.
  const std::uint64_t days = std::max<std::uint64_t>(arg(argc, argv, 3, 100), 1);
  const std::uint64_t events = arg(argc, argv, 4, 5);
  const std::uint64_t sessions = std::max<std::uint64_t>(arg(argc, argv, 5, 2000), 1);
  const std::uint64_t projects = std::max<std::uint64_t>(arg(argc, argv, 6, 10), 1);
  // The defaults give 100000 / 2000 = 50 runs per session and 100000 / 100 = 1000 runs per day,
  // thus 20 sessions a day. With fewer runs than sessions the quotient would be 0, and the floor
  // of 1 keeps the session loop advancing.
  const std::uint64_t runs_per_session = std::max<std::uint64_t>(runs / sessions, 1);
  const std::uint64_t runs_per_day = std::max<std::uint64_t>(runs / days, 1);

  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Whole days since the epoch, so day boundaries are those of UTC.
  const std::int64_t today = now / 86'400;

  std::uint64_t counter = 0;
  std::string last_id;
  std::string last_name;
  // Bounded by the runs, not by the session count: 105 runs over 10 sessions make 10 per session
  // and an eleventh session with the last 5.
  for (std::uint64_t session = 0; session * runs_per_session < runs; ++session) {
    // The first run places the whole session on a day. With the defaults, session 20 starts at run
    // 1000, one day after the oldest, which is today minus 98.
    const std::uint64_t first_run = session * runs_per_session;
    // Oldest first, the newest day being today.
    const std::int64_t day = today - static_cast<std::int64_t>(days - 1) +
                             static_cast<std::int64_t>(first_run / runs_per_day);
    // The remainder stays below the 86400 seconds of a day, so the start cannot spill into the
    // next day, while neighbouring sessions start a second apart.
    const std::int64_t second = day * 86'400 + static_cast<std::int64_t>(session % 80'000);
    const std::string slug = "project" + std::to_string(session % projects);
    const std::string name = "bench" + std::to_string(session);
    std::string compact = support::format_utc_seconds(second);  // YYYY-MM-DDThh:mm:ssZ
    // Dropping the separators turns 2026-12-16T00:33:20Z into 20261216T003320Z, the form used
    // inside session ids.
    std::string squeezed;
    for (char c : compact) {
      if (c != '-' && c != ':') squeezed.push_back(c);
    }
    const std::string session_id = name + "-" + squeezed + "-" + std::to_string(1000 + session);
    const domain::SessionPath path = *domain::make_session_path(slug, session_id);
    const fs::path file = domain::session_file_in_store(path, store);
    // Projects repeat in rotation, so this is also called for a directory that an earlier session
    // has made.
    auto project_dir = store_dir->make_subdir(slug);
    if (!project_dir) return fail(project_dir.error());
    auto out = io::SessionFile::open(*project_dir, file.filename().native());
    if (!out) return fail(out.error());

    // The minimum cuts the last session short when the runs do not divide evenly.
    for (std::uint64_t run = first_run; run < std::min(runs, first_run + runs_per_session); ++run) {
      // Runs of one session lie a millisecond apart, so their ids follow the order of writing.
      const std::uint64_t millis = static_cast<std::uint64_t>(second) * 1000 + (run - first_run);
      // Incremented across all sessions and never reset, which keeps every id distinct.
      const domain::HistoryId id = id_at(millis, ++counter);
      for (std::uint64_t index = 0; index < events; ++index) {
        domain::HistoryEventLine line;
        line.schema_version = "1.10";
        line.run_id = id;
        line.harness = "claude-code";
        line.event.kind = "tool_call";
        line.event.name = "Bash";
        line.event.input = nlohmann::json{{"command", "ls -la src/" + std::to_string(index)}};
        line.event.index = index;
        line.session_name = *domain::validate_session_name(name);
        auto locator = out->write_line(domain::history_line_text(line));
        if (!locator) return fail(locator.error());
        // The index entry needs the locator returned by the write, so the session line has to be
        // written first. The same order holds for the run line below.
        auto indexed = io::append_index_entry(
            *store_dir,
            domain::EventIndexEntry{"1.0", id, index, path, slug, "claude-code", {}, *locator});
        if (!indexed) return fail(indexed.error());
      }
      // Written after its events and under the same id, which ties them together.
      domain::HistoryRunRecord record;
      record.schema_version = "1.1";
      record.history_id = id;
      record.session = session_id;
      record.name = name;
      record.project = "/work/" + slug;
      // One second after the session start for all of its runs, so within a session the ids tell
      // the order and the timestamps do not.
      record.timestamp = support::format_utc_seconds(second + 1);
      record.harness = "claude-code";
      record.prompt = "fix the flaky test in module " + std::to_string(run);
      record.text = "done";
      auto locator = out->write_line(domain::history_line_text(record));
      if (!locator) return fail(locator.error());
      auto indexed = io::append_index_entry(*store_dir, domain::RunIndexEntry{"1.0",
                                                                              id,
                                                                              path,
                                                                              session_id,
                                                                              name,
                                                                              slug,
                                                                              "claude-code",
                                                                              {},
                                                                              record.timestamp,
                                                                              *locator});
      if (!indexed) return fail(indexed.error());
      // Overwritten on each run, so what gets printed belongs to the last run written. With 0 runs
      // both output lines are empty.
      last_id = domain::fmt_history_id(id);
      last_name = name;
    }
  }
  std::cout << last_id << "\n" << last_name << "\n";
  return 0;
}
