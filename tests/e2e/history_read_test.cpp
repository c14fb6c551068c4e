// `history list`, `history show` and `history pointers` over a store that
// real mock runs wrote: what they print, and every exit status of `show`.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "tests/e2e/history_store_fixture.hpp"

namespace tallyforge::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using HistoryRead = RunTest;

// The run line of a session file (its only one, for a one-run session).
class HistoryReadStore : public HistoryStoreTest {
 protected:
  // One recorded mock run; its run line.
  json record(const std::string& name, const std::string& prompt, Args more = {}) {
    return run_line_of(record_run(name, prompt, std::move(more))["history_file"]);
  }
};

TEST_F(HistoryReadStore, AnEmptyStoreListsNoSessions) {
  const ProcessResult text = history({"list"});
  EXPECT_EQ(text.exit_code, 0) << describe(text);
  EXPECT_EQ(text.out, "no history sessions\n");
  EXPECT_EQ(text.err, "");
  EXPECT_EQ(history({"list", "--format", "json"}).out, "[]\n");
}

TEST_F(HistoryReadStore, ListShowsTheWindowsSessionsOfThisProject) {
  const json alpha = record("alpha", "first prompt");
  const json beta = record("beta", "second prompt");

  const ProcessResult listed = history({"list", "--format", "json"});
  ASSERT_EQ(listed.exit_code, 0) << describe(listed);
  const json rows = json::parse(listed.out);
  ASSERT_EQ(rows.size(), 2u);
  std::set<std::string> names;
  for (const json& row : rows) {
    names.insert(row["name"].get<std::string>());
    EXPECT_EQ(row["record_count"], 1);
    EXPECT_EQ(row["harnesses"], json::array({"claude-code"}));
    EXPECT_EQ(row["project"], alpha["project"]);
    EXPECT_FALSE(row.contains("running"));
  }
  EXPECT_EQ(names, (std::set<std::string>{"alpha", "beta"}));

  // Another project sees nothing.
  EXPECT_EQ(history({"list", "--days", "2", "--format", "json"}).out, listed.out);
  EXPECT_EQ(history({"list", "--project", path("elsewhere")}).out, "no history sessions\n");
  EXPECT_EQ(json::parse(history({"list", "--all-projects", "--compact"}).out).size(), 2u);
  EXPECT_EQ(history({"list", "--variant", "work"}).out, "no history sessions\n");

  const std::string text = history({"list"}).out;
  EXPECT_NE(
      text.find("  alpha  (1 run, claude-code)\n  id: " + alpha["session"].get<std::string>() +
                "\n  project: " + alpha["project"].get<std::string>() + "\n"),
      std::string::npos)
      << text;
}

TEST_F(HistoryReadStore, ShowFindsARunBySessionNameIdOrHistoryId) {
  const json alpha = record("alpha", "first prompt\nsecond line");
  const json beta = record("beta", "other");
  const std::string alpha_id = alpha["history_id"].get<std::string>();

  const ProcessResult by_id = history({"show", alpha_id, "--format", "json"});
  ASSERT_EQ(by_id.exit_code, 0) << describe(by_id);
  const json records = json::parse(by_id.out);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["history_id"], alpha_id);
  EXPECT_EQ(records[0]["events"], nullptr);
  EXPECT_FALSE(records[0].contains("type"));

  for (const std::string& session : {std::string("alpha"), alpha["session"].get<std::string>()}) {
    SCOPED_TRACE(session);
    const ProcessResult shown = history({"show", session, "--compact"});
    ASSERT_EQ(shown.exit_code, 0) << describe(shown);
    EXPECT_EQ(json::parse(shown.out), records);
  }

  const ProcessResult text = history({"show", alpha_id});
  const std::string answer = alpha["text"].is_string()
                                 ? "  text: " +
                                       alpha["text"].get<std::string>().substr(
                                           0, alpha["text"].get<std::string>().find('\n')) +
                                       "\n"
                                 : "";
  EXPECT_EQ(text.out, alpha["timestamp"].get<std::string>() +
                          "  [claude-code] ok\n  prompt: first prompt\n" + answer + "\n");

  // --last is the newest session of the window.
  const ProcessResult last = history({"show", "--last", "--format", "json"});
  ASSERT_EQ(last.exit_code, 0) << describe(last);
  const json newest = json::parse(history({"list", "--format", "json"}).out)[0];
  EXPECT_EQ(json::parse(last.out)[0]["session"], newest["id"]);
}

// A session file is read a line at a time, whatever its size: a line past
// the reader's limit (16 MiB) is passed over with a warning naming it, and
// the runs around it are shown.
TEST_F(HistoryReadStore, ShowPassesOverALineTooLongToRead) {
  const std::string file = record_run("alpha", "first prompt")["history_file"].get<std::string>();
  const json alpha = run_line_of(file);
  const std::string run = read_text(file).value_or("");
  write_text(file, std::string((16 << 20) + 1, 'x') + "\n" + run);
  const fs::path in_store =
      fs::path(store()) / fs::path(file).parent_path().filename() / fs::path(file).filename();
  const std::string warning = "tallyforge: warning: passing over line 1 of `" + in_store.string() +
                              "` in the history store: it is longer than 16777216 bytes\n";
  for (const std::string& wanted :
       {alpha["history_id"].get<std::string>(), alpha["session"].get<std::string>()}) {
    SCOPED_TRACE(wanted);
    const ProcessResult shown = history({"show", wanted, "--format", "json"});
    ASSERT_EQ(shown.exit_code, 0) << describe(shown);
    EXPECT_EQ(shown.err, warning);
    const json records = json::parse(shown.out, nullptr, false);
    ASSERT_EQ(records.size(), 1u) << shown.out;
    EXPECT_EQ(records[0]["history_id"], alpha["history_id"]);
  }
}

// The sessions of one name (--all), newest first: runs with their events in
// file order, a run whose run line is missing, and lines that hold no
// record between them; and a session with no record at all. The fixtures
// hold the exact bytes of each format.
TEST_F(HistoryReadStore, ShowPrintsEachFormatByteForByte) {
  const std::string fixtures =
      std::string(TALLYFORGE_SOURCE_DIR) + "/tests/fixtures/history/show_all/";
  fs::create_directories(store() + "/proj");
  for (const char* name :
       {"fix-bug-20260729T120000Z-4242.jsonl", "fix-bug-20260730T090000Z-77.jsonl"}) {
    write_text(store() + "/proj/" + name, read_text(fixtures + name).value_or(""));
  }
  ASSERT_EQ(history({"reindex"}).exit_code, 0);
  fs::create_directories(store() + "/home-u-proj");
  write_text(store() + "/home-u-proj/empty-20260729T120000Z-1.jsonl", "not a history line\n");

  const struct {
    Args format;
    std::string all;
    std::string empty;
  } cases[] = {
      {{}, "shown.txt", "no records\n"},
      {{"--format", "text"}, "shown.txt", "no records\n"},
      {{"--format", "json"}, "shown.json", "[]\n"},
      {{"--compact"}, "shown.compact.json", "[]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.all + (c.format.empty() ? "" : " " + c.format.back()));
    Args all = {"show", "fix-bug", "--all", "--all-projects", "--all-time"};
    all.insert(all.end(), c.format.begin(), c.format.end());
    const ProcessResult shown = history(all);
    EXPECT_EQ(shown.exit_code, 0) << describe(shown);
    EXPECT_EQ(shown.err, "");
    EXPECT_EQ(shown.out, read_text(fixtures + c.all).value_or("(no fixture)"));

    Args empty = {"show", "empty-20260729T120000Z-1", "--project", "/home/u/proj"};
    empty.insert(empty.end(), c.format.begin(), c.format.end());
    const ProcessResult none = history(empty);
    EXPECT_EQ(none.exit_code, 0) << describe(none);
    EXPECT_EQ(none.out, c.empty);
  }
}

// A line that is not UTF-8 fails the command where the reader meets it,
// which may be after much of the session went out: the status says so, and
// what went out is the start of what the whole file would have printed,
// never a whole JSON document.
TEST_F(HistoryReadStore, ShowFailingPartWayEndsWithTheErrorAndNoWholeDocument) {
  const std::string dir = store() + "/home-u-proj";
  fs::create_directories(dir);
  // Runs whose one-line prompts make a few hundred kilobytes in every format.
  json run = json::parse(read_text(std::string(TALLYFORGE_SOURCE_DIR) +
                                   "/tests/fixtures/history/run_line_minimal.jsonl")
                             .value_or(""));
  run["prompt"] = std::string(8000, 'p');
  std::string runs;
  for (int i = 0; i < 40; ++i) runs += run.dump() + "\n";
  const std::string small = read_text(std::string(TALLYFORGE_SOURCE_DIR) +
                                      "/tests/fixtures/history/run_line_minimal.jsonl")
                                .value_or("");

  const struct {
    const char* name;
    std::string before;  // the lines before the broken one
    Args format;
  } cases[] = {
      {"one run, text", small, {}},
      {"one run, json", small, {"--format", "json"}},
      {"many runs, text", runs, {}},
      {"many runs, json", runs, {"--format", "json"}},
      {"many runs, compact", runs, {"--compact"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir + "/broken-20260729T120000Z-1.jsonl";
    Args show = {"show", "broken-20260729T120000Z-1", "--project", "/home/u/proj"};
    show.insert(show.end(), c.format.begin(), c.format.end());
    write_text(file, c.before + small);
    const ProcessResult whole = history(show);
    ASSERT_EQ(whole.exit_code, 0) << describe(whole);

    write_text(file, c.before + "\xff\n" + small);
    const ProcessResult broken = history(show);
    EXPECT_EQ(broken.exit_code, 2) << describe(broken);
    EXPECT_EQ(broken.err, "tallyforge: could not access history under `" + file +
                              "`: the file is not valid UTF-8\n");
    EXPECT_LT(broken.out.size(), whole.out.size());
    EXPECT_TRUE(whole.out.starts_with(broken.out));
    if (!c.format.empty()) {
      EXPECT_TRUE(json::parse(broken.out, nullptr, false).is_discarded());
    }
  }
}

// Two runs recorded in one second, as a script running one after the other
// gets them (the store's timestamps are made equal here, so the test never
// waits on the clock): the later is the newest, though "alpha" sorts first.
TEST_F(HistoryReadStore, TheLaterOfTwoRunsInOneSecondIsTheLast) {
  const json alpha = record("alpha", "first");
  const json beta = record("beta", "second");
  const std::string first = "\"" + alpha["timestamp"].get<std::string>() + "\"";
  const std::string second = "\"" + beta["timestamp"].get<std::string>() + "\"";
  ASSERT_EQ(first.size(), second.size());
  for (const auto& entry : fs::recursive_directory_iterator(store())) {
    if (!entry.is_regular_file()) continue;
    std::string text = read_text(entry.path().string()).value_or("");
    // Past each replacement: the two runs may already share their second.
    for (std::size_t at = text.find(second); at != std::string::npos;
         at = text.find(second, at + first.size())) {
      text.replace(at, second.size(), first);
    }
    write_text(entry.path().string(), text);
  }

  const ProcessResult listed = history({"list", "--format", "json"});
  ASSERT_EQ(listed.exit_code, 0) << describe(listed);
  const json rows = json::parse(listed.out);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["started"], rows[1]["started"]);
  EXPECT_EQ(rows[0]["id"], beta["session"]);
  EXPECT_EQ(rows[1]["id"], alpha["session"]);
  const ProcessResult last = history({"show", "--last", "--format", "json"});
  ASSERT_EQ(last.exit_code, 0) << describe(last);
  EXPECT_EQ(json::parse(last.out)[0]["history_id"], beta["history_id"]);
}

TEST_F(HistoryReadStore, ShowSaysWhatItCouldNotFind) {
  fs::create_directories(store());
  const std::string id = "0190f5a8-7b1c-7d2e-8f3a-4b5c6d7e8f90";
  const std::string not_indexed =
      "tallyforge: history record `" + id +
      "` was not found in the index segment for its date; a run the dated index does not hold "
      "(recorded by an older tallyforge, or copied in from another store) is found with "
      "`--all-time`, or indexed for good by `tallyforge history reindex`\n";
  const struct {
    const char* name;
    Args args;
    std::string err;
  } cases[] = {
      {"a history id", {"show", id}, not_indexed},
      {"a history id, all time", {"show", id, "--all-time"}, not_indexed},
      {"--last in an empty window",
       {"show", "--last"},
       "tallyforge: no any history session found under `" + store() + "`\n"},
      {"a name matching nothing",
       {"show", "nobody"},
       "tallyforge: no matching history session found under `" + store() + "`\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult result = history(c.args);
    EXPECT_EQ(result.exit_code, 1) << describe(result);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
}

TEST_F(HistoryReadStore, StoreAndConfigurationErrorsExitTwo) {
  write_text(store(), "not a directory");
  const ProcessResult store_error = history({"show", "--last"});
  EXPECT_EQ(store_error.exit_code, 2) << describe(store_error);
  EXPECT_EQ(store_error.err, "tallyforge: could not access history under `" + store() +
                                 "`: refusing the history directory " + store() +
                                 ": it is a regular file, not a directory\n");

  // The configuration counts only without --history-dir.
  write_config("history_dir = 5\n");
  const ProcessResult config_error = run({"history", "list"});
  EXPECT_EQ(config_error.exit_code, 2) << describe(config_error);
  EXPECT_TRUE(config_error.err.starts_with("tallyforge: invalid config file `" +
                                           path("config/tallyforge/config.toml") + "`"))
      << config_error.err;
  EXPECT_EQ(history({"list", "--all-projects"}).exit_code, 2);
}

TEST_F(HistoryReadStore, PointersReadsAPointerFileBack) {
  const ProcessResult missing = run({"history", "pointers", path("none")});
  EXPECT_EQ(missing.exit_code, 0) << describe(missing);
  EXPECT_EQ(missing.out, "no pointers\n");
  EXPECT_EQ(run({"history", "pointers", path("none"), "--format", "json"}).out,
            "{\n  \"pointers\": [],\n  \"skipped\": 0\n}\n");

  const json run_line = record("alpha", "hi", {"--history-pointer-file", path("P")});
  write_text(path("Q"), read_text(path("P")).value_or("") + "junk\n");
  const ProcessResult read = run({"history", "pointers", path("Q")});
  EXPECT_EQ(read.exit_code, 0) << describe(read);
  EXPECT_NE(read.out.find("  [claude-code] alpha\n"), std::string::npos) << read.out;
  EXPECT_NE(read.out.find("  history_id: " + run_line["history_id"].get<std::string>() + "\n"),
            std::string::npos);
  EXPECT_TRUE(read.out.ends_with("skipped 1 line that was not a pointer\n")) << read.out;
}

}  // namespace
}  // namespace tallyforge::e2e
