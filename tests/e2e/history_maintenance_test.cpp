// `history clear`, `history migrate` and `history reindex` through the built
// program, each over one small store: their exact reports and what they
// leave on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "tests/e2e/history_store_fixture.hpp"

namespace tallyforge::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The tests compare whole reports, so the two helpers take care of the rest: one makes the data,
// the other checks that the command succeeded quietly.
class HistoryMaintenanceE2e : public HistoryStoreTest {
 protected:
  // One recorded mock run from the work directory; its session file.
  std::string record(const std::string& name) {
    return record_run(name, "hello " + name)["history_file"].get<std::string>();
  }

  // history(ARGS) must succeed with nothing on standard error.
  std::string history_out(const Args& args) {
    const ProcessResult result = history(args);
    // These are EXPECT checks because an ASSERT cannot be used in a function that returns a value.
    // A failed command therefore still returns its output, and the caller's comparison goes on.
    EXPECT_EQ(result.exit_code, 0) << describe(result);
    EXPECT_EQ(result.err, "");
    return result.out;
  }
};

TEST_F(HistoryMaintenanceE2e, ClearIsADryRunUntilYesAndLeavesOtherFiles) {
  const std::string session = record("alpha");
  // The file sits right beside the session file, so a clear that emptied or removed the whole
  // directory would take it along.
  const std::string notes = (fs::path(session).parent_path() / "notes.txt").string();
  write_text(notes, "mine\n");

  EXPECT_EQ(history_out({"clear"}), "dry run: would remove 1 session file\n  " + session +
                                        "\nnothing was deleted; re-run with --yes to delete\n");
  // The second dry run reports the same single file, which also shows that the first one removed
  // nothing.
  EXPECT_EQ(history_out({"clear", "--compact"}),
            R"({"would_remove":1,"files":[")" + session +
                R"("],"dry_run":true,"hint":"re-run with --yes to delete"})"
                "\n");
  EXPECT_TRUE(fs::exists(session));

  EXPECT_EQ(history_out({"clear", "--yes"}), "removed 1 session file\n  " + session + "\n");
  EXPECT_FALSE(fs::exists(session));
  EXPECT_EQ(read_text(notes), "mine\n");
  EXPECT_EQ(history_out({"list"}), "no history sessions\n");
  // Clearing an already cleared store succeeds, with a count of 0 and the plural "files".
  EXPECT_EQ(history_out({"clear", "--yes"}), "removed 0 session files\n");
}

TEST_F(HistoryMaintenanceE2e, MigrateConvertsALegacyRecordThatReindexAndShowThenRead) {
  // A 0.2 whole record of a codex variant, written before harness_id existed.
  const json legacy = {{"schema_version", "0.2"},
                       {"history_id", "4b5cb3f1-0a1e-4c2d-9e8f-7a6b5c4d3e2f"},
                       {"session", "fix-bug-20260729T120000Z-4242"},
                       {"name", "fix-bug"},
                       {"project", "/home/u/proj"},
                       {"timestamp", "2026-07-29T12:00:00Z"},
                       {"harness", "codex"},
                       {"variant", "work"},
                       {"prompt", "fix the bug"},
                       {"permission_mode", "default"},
                       {"status", "ok"},
                       {"usage", json::object()}};
  // The file is named after the record's `session` value, and its directory is made by hand
  // because no run has created it.
  const std::string file = store() + "/alpha/fix-bug-20260729T120000Z-4242.jsonl";
  fs::create_directories(fs::path(file).parent_path());
  write_text(file, legacy.dump() + "\n");

  EXPECT_EQ(history_out({"migrate"}), "migrated 1 session file\n  " + file +
                                          ": 1 record migrated, 0 already current, 0 skipped\n");
  // A repeated migration finds the record current: the counts move from 1 migrated and 0 current
  // to 0 and 1, so running it twice is harmless.
  EXPECT_EQ(history_out({"migrate", "--compact"}),
            R"({"files":[{"path":")" + file +
                R"(","records_migrated":0,"skipped":0,"already_current":1}],"files_processed":1})"
                "\n");

  // The segment is named for the day of the record's timestamp, 2026-07-29, and not for the day
  // the test runs.
  const std::string segment = store() + "/.index.d/runs-2026-07-29.ndjson";
  // One added entry means that migrating had not indexed the record, so this step must come before
  // the lookup by name below.
  EXPECT_EQ(history_out({"reindex"}),
            "reindexed 1 session file: added 1 entry to 1 segment\n  runs-2026-07-29.ndjson: 1 "
            "added\n");
  EXPECT_TRUE(fs::exists(segment));

  // The record belongs to /home/u/proj and has a fixed date, so the lookup is widened to all
  // projects and all time instead of depending on the work directory and the clock.
  const json shown =
      json::parse(history_out({"show", "fix-bug", "--all-projects", "--all-time", "--compact"}));
  ASSERT_EQ(shown.size(), 1u) << shown;
  EXPECT_EQ(shown[0]["history_id"], legacy["history_id"]);
  // The legacy record has no harness_id; the expected value joins its harness "codex" and variant
  // "work" with a colon, while `variant` itself is kept.
  EXPECT_EQ(shown[0]["harness_id"], "codex:work");
  EXPECT_EQ(shown[0]["variant"], "work");
  EXPECT_EQ(shown[0]["schema_version"], "1.10") << shown;

  // A store that does not exist migrates nothing.
  const ProcessResult none = run({"history", "migrate", "--history-dir", path("none")});
  EXPECT_EQ(none.out, "migrated 0 session files\n") << describe(none);
}

TEST_F(HistoryMaintenanceE2e, ReindexRebuildsADeletedIndexOnceAndLeavesNoScratch) {
  record("alpha");
  record("beta");
  // Taken while the index written by the runs is still in place, as the reference that the rebuilt
  // index must reproduce exactly.
  const std::string listed = history_out({"list", "--format", "json"});
  ASSERT_EQ(json::parse(listed).size(), 2u);

  // The report names each segment the runs wrote, with its line count.
  const fs::path index_dir = fs::path(store()) / ".index.d";
  // The expected report is built from the segments on disk, so the test fixes neither the day nor
  // the number of entries per run. This has to happen before the directory is deleted.
  std::vector<std::pair<std::string, std::size_t>> segments;
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(index_dir)) {
    const std::size_t lines = lines_of(read_text(entry.path().string()).value_or("")).size();
    segments.emplace_back(entry.path().filename().string(), lines);
    entries += lines;
  }
  // Events segments come before runs segments, each kind by day: by name.
  std::sort(segments.begin(), segments.end());
  // Each count picks its own singular or plural: 2 entries in one segment read "added 2 entries to
  // 1 segment".
  std::string expected = "reindexed 2 session files: added " + std::to_string(entries) +
                         (entries == 1 ? " entry" : " entries") + " to " +
                         std::to_string(segments.size()) +
                         (segments.size() == 1 ? " segment\n" : " segments\n");
  for (const auto& [name, lines] : segments) {
    expected.append("  ")
        .append(name)
        .append(": ")
        .append(std::to_string(lines))
        .append(" added\n");
  }

  fs::remove_all(index_dir);
  // The session files are still there, but the listing goes by the index and so finds nothing
  // until it is rebuilt.
  EXPECT_EQ(history_out({"list"}), "no history sessions\n");
  EXPECT_EQ(history_out({"reindex"}), expected);
  EXPECT_EQ(history_out({"list", "--format", "json"}), listed);
  // Entries already present are not added again, so a second pass reports zero for both counts.
  EXPECT_EQ(history_out({"reindex"}), "reindexed 2 session files: added 0 entries to 0 segments\n");
  EXPECT_EQ(temp_leftovers(), std::vector<std::string>{});
}

// Migration rewrites every session file; runs appending meanwhile must
// neither lose a line to a rename nor write one twice.
TEST_F(HistoryMaintenanceE2e, MigrateLosesNoLineThatRunsAppendMeanwhile) {
  // Five writers with 20 prompts each should leave five session files of 20 run lines.
  constexpr int k_runs = 5;
  constexpr int k_prompts = 20;
  Args batch = {"run",         "--history",      "--history-dir", store(),    "--harness",
                "claude-code", "--mock-harness", "claude-code",   "--format", "json"};
  for (int prompt = 0; prompt < k_prompts; ++prompt) {
    batch.insert(batch.end(), {"--prompt", "prompt " + std::to_string(prompt)});
  }

  std::atomic<bool> runs_done{false};
  // A plain int is enough: only the migrating thread changes it, and it is read after that thread
  // has been joined.
  int migrations = 0;
  {
    // The jthread joins at the end of the enclosing block, so runs_done must be set inside that
    // block or the join would wait forever. The checks below then read a store that nobody is
    // rewriting.
    std::jthread migrate([&] {
      while (!runs_done.load()) {
        const ProcessResult migrated = run({"history", "migrate", "--history-dir", store()});
        EXPECT_EQ(migrated.exit_code, 0) << describe(migrated);
        ++migrations;
      }
    });
    std::vector<Process> runs;
    for (int index = 0; index < k_runs; ++index) {
      Args args = batch;
      // Each writer has its own name and so its own session file; the contention under test is
      // between a writer and the migration, not between two writers.
      args.insert(args.end(), {"--history-name", "writer" + std::to_string(index)});
      runs.emplace_back(spec(args));
    }
    // The writers are all created before the first is waited for, so they can overlap with each
    // other and with the migrations.
    for (Process& process : runs) {
      const ProcessResult result = process.finish();
      EXPECT_EQ(result.exit_code, 0) << describe(result);
    }
    runs_done.store(true);
  }
  // How many migrations fit in depends on timing, so the number is recorded with the test result
  // and not checked.
  RecordProperty("migrations", migrations);

  std::size_t files = 0;
  for (const auto& project : fs::directory_iterator(store())) {
    // The index directory lies among the project directories but holds segments, which would spoil
    // the file count.
    if (project.path().filename() == ".index.d") continue;
    for (const auto& file : fs::directory_iterator(project.path())) {
      SCOPED_TRACE(file.path().string());
      ++files;
      // Lines and distinct ids are counted separately to tell the two failures apart: a lost line
      // gives 19 and 19, a line written twice gives 21 and 20.
      std::set<std::string> run_ids;
      std::size_t run_lines = 0;
      const std::string text = read_text(file.path().string()).value_or("");
      EXPECT_TRUE(text.ends_with("\n"));
      for (const std::string& line : lines_of(text)) {
        // With exceptions off, a torn line parses to a discarded value, which is not an object and
        // fails the next check with the line's text.
        const json parsed = json::parse(line, nullptr, false);
        ASSERT_TRUE(parsed.is_object()) << line;
        if (parsed["type"] != "run") continue;
        ++run_lines;
        run_ids.insert(parsed["history_id"].get<std::string>());
      }
      EXPECT_EQ(run_lines, static_cast<std::size_t>(k_prompts));
      EXPECT_EQ(run_ids.size(), static_cast<std::size_t>(k_prompts));
    }
  }
  EXPECT_EQ(files, static_cast<std::size_t>(k_runs));
  // The listing has to agree with the files: each session counts 20 records.
  for (const json& row : json::parse(history_out({"list", "--format", "json"}))) {
    EXPECT_EQ(row["record_count"], k_prompts) << row;
  }
}

}  // namespace
}  // namespace tallyforge::e2e
