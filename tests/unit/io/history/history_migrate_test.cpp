/*
 * Runs migrate_store over small stores in a temporary directory and checks both the report and the
 * bytes left on disk. The session files mix legacy records, which hold their tool calls nested,
 * with current lines and text that cannot be converted. After a migration the tests read the files
 * back, either as raw text or through the history parsers, to tell converted lines from kept ones.
 * The last test forks processes that append to the same files while migrations run, and then
 * counts the appended lines by event index.
 */
#include "core/io/history/history_migrate.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/domain/history/history_line.hpp"
#include "core/io/history/history_files.hpp"
#include "core/io/history/history_readers.hpp"
#include "tests/unit/domain/history/history_test_records.hpp"
#include "tests/unit/io/history/history_read_fixture.hpp"
#include "tests/unit/temp_dir.hpp"

namespace tallyforge::io {
namespace {

namespace fs = std::filesystem;
using domain::HistoryEventLine;
using domain::HistoryLine;
using domain::HistoryRunRecord;
using domain::history_test::fixture_line;
using Json = nlohmann::json;

// python3 -c 'import uuid; print(uuid.uuid5(uuid.NAMESPACE_OID, "alpha/s1.jsonl:3"))'
constexpr const char* k_migrate_line3_id = "54012361-0a13-5693-ad84-811dd5758eb0";
// Carried by each legacy record built below. The 0.1 record is still expected to come out with
// k_migrate_line3_id, which depends on its file and physical line number, and not with this id.
constexpr const char* k_migrate_own_id = "4b5cb3f1-0a1e-4c2d-9e8f-7a6b5c4d3e2f";

// A legacy whole-record line of a claude-code run without telemetry, with
// `events` tool calls nested.
std::string migrate_legacy_line(const char* version, int events = 0) {
  Json record = {{"schema_version", version},
                 {"history_id", k_migrate_own_id},
                 {"session", "s1"},
                 {"name", "fix-bug"},
                 {"project", "/home/u/proj"},
                 {"timestamp", "2026-07-29T12:00:00Z"},
                 {"harness", "claude-code"},
                 {"prompt", "fix the bug"},
                 {"permission_mode", "default"},
                 {"status", "ok"},
                 {"usage", Json::object()}};
  // Without events the record has no "events" key at all, not an empty array. Otherwise each
  // event's index is its position in the array, counted from 0.
  if (events > 0) record["events"] = Json::array();
  for (int index = 0; index < events; ++index) {
    record["events"].push_back(
        {{"kind", "tool_call"}, {"name", "shell"}, {"input", {{"cmd", "ls"}}}, {"index", index}});
  }
  return record.dump();
}

std::string migrate_read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> migrate_split(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Builds a new UnmigratedWarning for each call, so the answer depends on this file alone and not
// on a legacy line met in an earlier one.
bool migrate_warns(const fs::path& file) {
  UnmigratedWarning warning([](std::string_view) {});
  history_read_test::session_lines(file, warning);
  return warning.warned();
}

class HistoryMigrateTest : public ::testing::Test {
 protected:
  HistoryMigrateTest() {
    fs::create_directories(m_store / "alpha");
    fs::create_directories(m_store / ".index.d");
  }

  fs::path write(const std::string& relative, const std::string& text) {
    return m_temp.write("store/" + relative, text);
  }

  test_support::TempDir m_temp{"tallyforge-history-migrate"};
  // Must stay declared after m_temp: members are initialized in declaration order and this one is
  // computed from it.
  fs::path m_store = m_temp / "store";
};

// s1 has six physical lines: a current run, a blank, a 0.1 record with three events, a 0.4 record,
// plain text and a current event. The report shows one record converted, two lines left
// unconverted and two already current. The output has 1 + 3 + 1 + 1 + 1 + 1 = 8 lines.
TEST_F(HistoryMigrateTest, LegacyLinesBecomeEventAndRunLinesAndTheRestIsKept) {
  const std::string run = fixture_line("run_line_minimal.jsonl");
  const std::string event = fixture_line("event_line.jsonl");
  const std::string unsupported = migrate_legacy_line("0.4");
  const fs::path s1 = write("alpha/s1.jsonl", run + "\r\n \t\r\n" + migrate_legacy_line("0.1", 3) +
                                                  "\r\n" + unsupported + "\nplain text\n" + event);
  Json variant = Json::parse(migrate_legacy_line("0.2"));
  variant["harness"] = "codex";
  variant["variant"] = "work";
  const fs::path s2 = write("alpha/s2.jsonl", variant.dump() + "\n");
  // An index segment is no session file: it must not count in files_processed, and its bytes are
  // compared again after the migration.
  const std::string segment = write(".index.d/runs-2026-07-29.ndjson", "{}\n").string();
  // Shows that s2 does warn before the migration; otherwise the check further down that it stays
  // quiet would prove nothing.
  EXPECT_TRUE(migrate_warns(s2));

  Result<domain::MigrateReport> report = migrate_store(m_store);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->files_processed, 2U);
  EXPECT_EQ(report->files,
            (std::vector<domain::FileMigration>{{s1.string(), 1, 2, 2}, {s2.string(), 1, 0, 0}}));

  // Blank lines dropped, "\n" endings, the converted record in place of
  // physical line 3, the unconvertible lines as they were.
  const std::vector<std::string> lines = migrate_split(migrate_read(s1));
  ASSERT_EQ(lines.size(), 8U);
  EXPECT_EQ(lines[0], run);
  EXPECT_EQ(lines[5], unsupported);
  EXPECT_EQ(lines[6], "plain text");
  EXPECT_EQ(lines[7], event);
  // The input ended without a newline after its last event, so this one was added by the rewrite.
  EXPECT_TRUE(migrate_read(s1).ends_with("\n"));
  for (std::size_t index = 0; index < 3; ++index) {
    SCOPED_TRACE(index);
    std::expected<HistoryLine, std::string> line = domain::parse_history_line(lines[1 + index]);
    ASSERT_TRUE(line) << line.error();
    const auto& converted = std::get<HistoryEventLine>(*line);
    EXPECT_EQ(converted.schema_version, "1.10");
    EXPECT_EQ(domain::fmt_history_id(converted.run_id), k_migrate_line3_id);
    EXPECT_EQ(converted.event.index, index);
    EXPECT_EQ(converted.session_name, std::nullopt);
    // Parsing alone could not tell an absent key from a null one, so the raw JSON is checked too.
    EXPECT_FALSE(Json::parse(lines[1 + index]).contains("session_name"));
  }
  std::expected<HistoryLine, std::string> converted_run = domain::parse_history_line(lines[4]);
  ASSERT_TRUE(converted_run) << converted_run.error();
  EXPECT_EQ(domain::fmt_history_id(std::get<HistoryRunRecord>(*converted_run).history_id),
            k_migrate_line3_id);

  // The variant without harness_id reads back; the readers stop warning
  // about a file whose lines all converted, not about one with a skipped
  // legacy line.
  UnmigratedWarning quiet([](std::string_view) {});
  const std::vector<HistoryLine> read_back = history_read_test::session_lines(s2, quiet);
  ASSERT_EQ(read_back.size(), 1U);
  EXPECT_EQ(std::get<HistoryRunRecord>(read_back[0]).harness_id, "codex:work");
  EXPECT_FALSE(quiet.warned());
  EXPECT_TRUE(migrate_warns(s1));
  EXPECT_EQ(migrate_read(segment), "{}\n");

  // A second pass converts nothing and changes no byte.
  const std::string once = migrate_read(s1);
  EXPECT_EQ(migrate_store(m_store)->files,
            (std::vector<domain::FileMigration>{{s1.string(), 0, 2, 6}, {s2.string(), 0, 0, 1}}));
  EXPECT_EQ(migrate_read(s1), once);
}

// A missing store is an empty success. The other failures must name the session file itself, even
// when the obstacle is the temporary file beside it.
TEST_F(HistoryMigrateTest, FailuresNameTheSessionFileAndLeaveItAsItWas) {
  EXPECT_EQ(migrate_store(m_temp / "missing")->files_processed, 0U);

  const std::string legacy = migrate_legacy_line("0.2") + "\n";
  const fs::path file = write("alpha/s1.jsonl", legacy);
  const fs::path stale = migration_temp_path(file);
  EXPECT_EQ(stale.string(), file.string() + "." + std::to_string(::getpid()) + ".tallyforge.tmp");
  // The temporary stream closes at the end of this statement, so the file exists before
  // migrate_store runs. Its name contains this process's pid, which makes it collide with the name
  // the migration wants. The first call fails on it but removes it, so the second call succeeds.
  std::ofstream(stale) << "left by a crash";
  EXPECT_EQ(migrate_store(m_store).error().message(),
            "could not access history under `" + file.string() + "`: File exists (os error 17)");
  EXPECT_EQ(migrate_read(file), legacy);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_EQ(migrate_store(m_store)->files[0].records_migrated, 1U);

  // The byte 0xE9 opens a three-byte UTF-8 sequence, and the newline after it cannot continue one.
  const fs::path latin1 = write("alpha/s0.jsonl", "caf\xe9\n");
  EXPECT_EQ(migrate_store(m_store).error().message(), "could not access history under `" +
                                                          latin1.string() +
                                                          "`: stream did not contain valid UTF-8");
}

// Appenders go through SessionFile, as `run` does, while migrations replace
// the files under them; no line may be lost or doubled.
TEST_F(HistoryMigrateTest, LinesAppendedDuringMigrationAreKeptExactlyOnce) {
  constexpr int k_writers = 5;
  constexpr int k_lines_per_writer = 1000;
  const std::string event = fixture_line("event_line.jsonl");
  const std::string index_field = "\"index\":0";
  ASSERT_NE(event.find(index_field), std::string::npos);
  // Both files start with a legacy record, so the first pass has something to convert. Its nested
  // event has index 0, below the range the writers use.
  for (const char* name : {"alpha/c0.jsonl", "alpha/c1.jsonl"}) {
    write(name, migrate_legacy_line("0.2", 1) + "\n");
  }

  // The writers start together once all are forked, so the migrations
  // below overlap their appends instead of the forks.
  int go[2];
  // The pipe is only a start gate and nothing is ever written to it. Each child blocks in read
  // until every write end is closed, then gets 0 for end of file. That is why a child first closes
  // its own copy of go[1]; keeping it open would make it wait for itself.
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> writers;
  for (int writer = 0; writer < k_writers; ++writer) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      char byte = 0;
      // The child leaves through _exit on each path, so it runs none of the destructors or exit
      // handlers of the test process it was copied from. The parent sees a failure as a nonzero
      // status.
      if (::read(go[0], &byte, 1) != 0) ::_exit(2);
      const std::string name = writer % 2 == 0 ? "c0.jsonl" : "c1.jsonl";
      const auto dir = PrivateDir::open(m_store / "alpha", "history");
      if (!dir) ::_exit(1);
      for (int line = 0; line < k_lines_per_writer; ++line) {
        std::string text = event;
        text.replace(text.find(index_field), index_field.size(),
                     "\"index\":" + std::to_string(k_lines_per_writer * (writer + 1) + line));
        // Opened anew for each line, because a migration may have replaced the file under this
        // name since the last append.
        auto session = SessionFile::open(*dir, name);
        if (!session || !session->write_line(text)) ::_exit(1);
      }
      ::_exit(0);
    }
    writers.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  int migrations = 0;
  int running = k_writers;
  // Migrates again and again until all writers are reaped. WNOHANG keeps waitpid from blocking
  // while a child still runs. A reaped pid is set to 0 and skipped from then on, since waitpid
  // with 0 would wait for any child in the process group.
  while (running > 0) {
    Result<domain::MigrateReport> report = migrate_store(m_store);
    ASSERT_TRUE(report) << report.error().message();
    ++migrations;
    for (pid_t& pid : writers) {
      int status = 0;
      if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        pid = 0;
        --running;
      }
    }
  }
  // One more pass once no writer is left, so the files read below no longer change.
  ASSERT_TRUE(migrate_store(m_store));
  RecordProperty("migrations", migrations);

  std::map<std::uint64_t, int> seen;
  for (const char* name : {"alpha/c0.jsonl", "alpha/c1.jsonl"}) {
    const std::string text = migrate_read(m_store / name);
    EXPECT_TRUE(text.ends_with("\n"));
    for (const std::string& line : migrate_split(text)) {
      std::expected<HistoryLine, std::string> parsed = domain::parse_history_line(line);
      ASSERT_TRUE(parsed) << name << ": " << line;
      if (const auto* appended = std::get_if<HistoryEventLine>(&*parsed)) {
        // Leaves out the event that came from the seeded legacy record; what remains was appended
        // by the writers.
        if (appended->event.index >= k_lines_per_writer) ++seen[appended->event.index];
      }
    }
  }
  // The number of distinct indexes, 5 * 1000, exposes a lost line, and the count for each index
  // exposes a doubled one.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(k_writers * k_lines_per_writer));
  for (const auto& [index, count] : seen) EXPECT_EQ(count, 1) << index;
}

}  // namespace
}  // namespace tallyforge::io
