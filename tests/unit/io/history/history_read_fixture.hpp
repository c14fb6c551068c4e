// Test helper: a small history store written line by line, with crafted
// version 7 ids dated on chosen days, for the listing and lookup tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/domain/history/history_index.hpp"
#include "core/domain/history/history_line.hpp"
#include "core/domain/history/history_time.hpp"
#include "core/io/history/history_readers.hpp"
#include "core/support/json/json_write.hpp"
#include "tests/unit/domain/history/history_test_records.hpp"

namespace tallyforge::io::history_read_test {

namespace fs = std::filesystem;

// A version 7 id minted at noon of `day`, `seq` keeping ids of one day apart
// (and ordered).
inline domain::HistoryId id_on(domain::UtcDate day, unsigned seq) {
  // Milliseconds for the whole days plus half a day, which puts the time at noon.
  const unsigned long long millis =
      static_cast<unsigned long long>(day.days) * 86'400'000ULL + 43'200'000ULL;
  // The first 48 bits of a version 7 id are the millisecond time: the upper 32 go in the first
  // group and the lower 16 in the second. For days = 1 and seq = 1, millis is 129600000 or
  // 0x7b98a00, which gives 000007b9-8a00-7000-8000-000000000001.
  char text[64];
  std::snprintf(text, sizeof text, "%08llx-%04llx-7000-8000-%012x", millis >> 16, millis & 0xffff,
                seq);
  return *domain::parse_history_id(text);
}

// "<name>-<day at 12:00:00>-42"
inline std::string session_on(const std::string& name, domain::UtcDate day) {
  // With the hyphens removed, 2026-07-29 becomes 20260729, so the name "fix" gives
  // fix-20260729T120000Z-42.
  std::string date = domain::fmt_utc_date(day);
  std::erase(date, '-');
  return name + "-" + date + "T120000Z-42";
}

// The name is what stands before the first hyphen of the session, so a name that contains a hyphen
// itself is cut short. A session without a hyphen is taken whole. The timestamp stays that of
// minimal_run, whatever day the id carries.
inline domain::HistoryRunRecord run_of(const domain::HistoryId& id, const std::string& session,
                                       const std::string& harness = "claude-code") {
  domain::HistoryRunRecord run = domain::history_test::minimal_run();
  run.history_id = id;
  run.session = session;
  run.name = session.substr(0, session.find('-'));
  run.harness = harness;
  return run;
}

// The index also goes into the command, so events with different indexes differ in their input as
// well. Only harness is set here, not harness_id.
inline domain::HistoryEventLine event_of(const domain::HistoryId& run_id, std::uint64_t index,
                                         const std::string& harness = "codex") {
  domain::HistoryEventLine line;
  line.schema_version = "1.10";
  line.run_id = run_id;
  line.harness = harness;
  line.event.kind = "tool_call";
  line.event.name = "shell";
  line.event.input = nlohmann::json{{"command", "ls " + std::to_string(index)}};
  line.event.index = index;
  return line;
}

// Writes session lines and the index entries that point at them. Its only state is the store path,
// so offsets are taken from the files on disk and several writers on one store can be used in
// turn.
class StoreWriter {
 public:
  explicit StoreWriter(fs::path store) : m_store(std::move(store)) {}

  const fs::path& store() const { return m_store; }
  fs::path session_file(const std::string& slug, const std::string& session) const {
    return m_store / slug / (session + ".jsonl");
  }

  // Appends raw bytes to a file under the store (parents created).
  void append(const fs::path& file, const std::string& bytes) const {
    fs::create_directories(file.parent_path());
    // The stream is closed at the end of this statement, so a file_size call that follows sees the
    // new bytes.
    std::ofstream(file, std::ios::binary | std::ios::app) << bytes;
  }

  domain::LineLocator append_line(const std::string& slug, const std::string& session,
                                  const domain::HistoryLine& line) const {
    const fs::path file = session_file(slug, session);
    // The size before the append is the offset of the new line. The length includes the newline:
    // 80 bytes of text added to a file of 120 bytes give {120, 81}.
    const std::uint64_t offset = fs::exists(file) ? fs::file_size(file) : 0;
    const std::string text = domain::history_line_text(line) + "\n";
    append(file, text);
    return {offset, text.size()};
  }

  // The segment is chosen by `day` alone, which is not compared with the entry, so a test can file
  // an entry under another day. The newline matters because index scans leave out an unterminated
  // line.
  void index(domain::SegmentKind kind, domain::UtcDate day,
             const domain::HistoryIndexEntry& entry) const {
    std::string text;
    domain::serialize_index_entry(entry, text);
    append(segment_path(m_store, kind, day), text + "\n");
  }

  // slug and session must form a valid session path, since the result is dereferenced unchecked.
  // Passing no locator makes an entry that does not say where its line is.
  static domain::RunIndexEntry run_entry(const domain::HistoryRunRecord& run,
                                         const std::string& slug,
                                         std::optional<domain::LineLocator> locator) {
    return domain::RunIndexEntry{
        .schema_version = "1.0",
        .history_id = run.history_id,
        .session_path = *domain::make_session_path(slug, run.session),
        .session = run.session,
        .name = run.name,
        .project_slug = slug,
        .harness_id = run.harness_id.value_or(run.harness),
        .labels = run.labels,
        .recorded_at = run.timestamp,
        .locator = locator,
    };
  }

  // The run line in its session file and its entry in the runs segment of
  // `day` (its own day unless said otherwise).
  domain::RunIndexEntry add_run(const std::string& slug, const domain::HistoryRunRecord& run,
                                domain::UtcDate day) const {
    // The line is written first, because its locator is only known then and goes into the entry.
    const domain::LineLocator locator = append_line(slug, run.session, run);
    domain::RunIndexEntry entry = run_entry(run, slug, locator);
    index(domain::SegmentKind::runs, day, entry);
    return entry;
  }

  // The session is passed separately to name the file. The labels go into the index entry only,
  // not into the session line.
  void add_event(const std::string& slug, const std::string& session,
                 const domain::HistoryEventLine& line, domain::UtcDate day,
                 const domain::HistoryLabels& labels = {}) const {
    const domain::LineLocator locator = append_line(slug, session, line);
    index(domain::SegmentKind::events, day,
          domain::EventIndexEntry{
              .schema_version = "1.0",
              .run_id = line.run_id,
              .event_index = line.event.index,
              .session_path = *domain::make_session_path(slug, session),
              .project_slug = slug,
              .harness_id = line.harness_id.value_or(line.harness),
              .labels = labels,
              .locator = locator,
          });
  }

 private:
  fs::path m_store;
};

// The usable lines read_session_lines hands out for the file at `file`;
// a failed read fails the calling test.
inline std::vector<domain::HistoryLine> session_lines(
    const fs::path& file, UnmigratedWarning& warning,
    std::size_t line_limit = k_session_line_limit) {
  std::vector<domain::HistoryLine> lines;
  // Asks to go on after each line, so reading ends with the file or with an error. The failure is
  // reported with EXPECT because ASSERT cannot be used in a function that returns a value; lines
  // read before it are still returned.
  Result<void> read = read_session_lines(
      support::Fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)), file,
      [&](domain::HistoryLine line) {
        lines.push_back(std::move(line));
        return ScanStep::go_on;
      },
      warning, line_limit);
  EXPECT_TRUE(read) << (read ? "" : read.error().message());
  return lines;
}

}  // namespace tallyforge::io::history_read_test
