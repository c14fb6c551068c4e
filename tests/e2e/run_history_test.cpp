// `run --history`: what a run leaves in the history store (session files,
// dated index segments, pointer lines), when it leaves nothing, and that
// concurrent runs never tear or interleave a line.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "tests/e2e/run_fixture.hpp"

namespace tallyforge::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using RunHistory = RunTest;

// A claude-code turn with two tool calls, printed line by line.
const std::string k_tool_turn =
    R"({"type":"system","subtype":"init","session_id":"a69a223b-0a6f-4073-9429-5f1e2c3d4b5a","model":"claude-sonnet-4-5"})"
    "\n"
    R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}]}})"
    "\n"
    R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"a"}]}})"
    "\n"
    R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t2","name":"Read","input":{"file_path":"a"}}]}})"
    "\n"
    R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t2","content":"x"}]}})"
    "\n"
    R"({"type":"result","subtype":"success","result":"done","session_id":"a69a223b-0a6f-4073-9429-5f1e2c3d4b5a","usage":{"input_tokens":3,"output_tokens":4}})"
    "\n";

// Collects regular files at any depth whose extension, dot included, matches exactly. A missing
// directory gives an empty list instead of an exception, so callers can ask about a store that no
// run has created yet.
std::vector<fs::path> files_under(const fs::path& dir, std::string_view extension) {
  std::vector<fs::path> found;
  if (!fs::exists(dir)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path().extension() == extension) {
      found.push_back(entry.path());
    }
  }
  // Directory iteration has no defined order; sorting gives callers that take the first file a
  // stable answer.
  std::sort(found.begin(), found.end());
  return found;
}

// What a store holds, after checking that every complete line of every file
// is one JSON object and that every index entry's locator frames a
// "\n"-terminated line of its session file holding the entry's id.
struct StoreCounts {
  // Lines of the session files. A line whose type is not "run", or is absent, is counted as an
  // event line.
  std::size_t run_lines = 0;
  std::size_t event_lines = 0;
  // Lines of the index segments, split the same way by their "kind". In an undisturbed store these
  // equal the line counts above, which the tests compare by hand.
  std::size_t run_entries = 0;
  std::size_t event_entries = 0;
};

// Splits the file at its newlines and parses each piece, returning the JSON values in file order.
// A file that cannot be read counts as empty. A line that does not parse is left out in either
// mode; allow_torn decides just whether it also fails the test.
std::vector<json> complete_lines(const fs::path& file, bool allow_torn) {
  const std::string text = read_text(file.string()).value_or("");
  std::vector<json> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // an unterminated last line is not written yet
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    // With exceptions switched off, a bad line comes back as a discarded value, so one torn line
    // does not end the scan of the rest.
    json value = json::parse(line, nullptr, false);
    if (value.is_discarded()) {
      // A writer killed in mid-line leaves a torn line, ended by the next
      // appender's repair.
      EXPECT_TRUE(allow_torn) << file << ": " << line;
      continue;
    }
    EXPECT_TRUE(value.is_object()) << file << ": " << line;
    lines.push_back(std::move(value));
  }
  return lines;
}

// Counts the session lines first, then follows each index entry back into its session file. The
// first pass also walks .index.d, but the segments there end in .ndjson and so are not taken for
// session files. The store may be live: a last line without its newline is ignored, so a poll in
// mid-write does not fail.
StoreCounts check_store(const fs::path& store, bool allow_torn = false) {
  StoreCounts counts;
  for (const fs::path& session : files_under(store, ".jsonl")) {
    for (const json& line : complete_lines(session, allow_torn)) {
      (line.value("type", "") == "run" ? counts.run_lines : counts.event_lines) += 1;
    }
  }
  for (const fs::path& segment : files_under(store / ".index.d", ".ndjson")) {
    for (const json& entry : complete_lines(segment, allow_torn)) {
      const bool run = entry.value("kind", "") == "run";
      (run ? counts.run_entries : counts.event_entries) += 1;
      // The path in an entry is relative to the store. The session file is read after the entry
      // was, so with a writer still running the bytes the entry points at must already be in the
      // file: an index entry written ahead of its line fails here.
      const std::string session =
          read_text((store / entry["session_path"].get<std::string>()).string()).value_or("");
      // Both are byte counts, and the length includes the newline. A line "{}" at offset 10 has
      // length 3: byte 12 must be the newline, and the two bytes from 10 are parsed as JSON.
      const auto offset = entry["offset"].get<std::size_t>();
      const auto length = entry["length"].get<std::size_t>();
      EXPECT_GT(length, 0U);
      EXPECT_LE(offset + length, session.size()) << entry;
      // EXPECT does not stop the function, so a bad locator is skipped here. Without this, length
      // 0 at offset 0 would wrap the index below, and a range past the end would read outside the
      // string.
      if (length == 0 || offset + length > session.size()) continue;
      EXPECT_EQ(session[offset + length - 1], '\n') << entry;
      const json line = json::parse(session.substr(offset, length - 1), nullptr, false);
      EXPECT_FALSE(line.is_discarded()) << entry;
      if (line.is_discarded()) continue;
      EXPECT_EQ(line["type"], run ? "run" : "event") << entry;
      // Run entries are matched to their line by history_id, event entries by run_id.
      EXPECT_EQ(run ? line["history_id"] : line["run_id"],
                run ? entry["history_id"] : entry["run_id"])
          << entry;
    }
  }
  return counts;
}

// Builds a recorded run of the mocked claude-code with a JSON report, which report_of() needs. The
// extra arguments go last, so a test can add a prompt, streaming or a pointer file.
Args history_run(const std::string& store, Args more = {}) {
  Args args = {"run",         "--history",      "--history-dir", store,      "--harness",
               "claude-code", "--mock-harness", "claude-code",   "--format", "json"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST_F(RunHistory, ARunLeavesItsSessionFileAndItsIndexEntry) {
  const std::string store = path("H");
  const ProcessResult result = run(history_run(store, {"--prompt", "Fix the login form"}));
  ASSERT_EQ(result.exit_code, 0) << describe(result);
  EXPECT_EQ(result.err, "");
  const std::vector<fs::path> sessions = files_under(store, ".jsonl");
  ASSERT_EQ(sessions.size(), 1U);
  // The slug is computed from the canonical path, with symbolic links resolved, because that is
  // the path the run names the directory by.
  EXPECT_EQ(sessions[0].parent_path().filename(),
            project_slug_of(fs::canonical(path("work")).string()));
  const std::string name = sessions[0].filename().string();
  // fix-the-login-form-<YYYYMMDDThhmmssZ>-<pid>.jsonl
  EXPECT_TRUE(name.starts_with("fix-the-login-form-")) << name;
  // The name part is lower case, so the first capital T is the one inside the timestamp. It
  // follows the 19 characters of the prefix and the 8 digits of the date, at index 27.
  EXPECT_EQ(name.find('T'), std::string("fix-the-login-form-").size() + 8) << name;
  EXPECT_EQ(report_of(result)["history_file"], fs::canonical(sessions[0]).string());

  const StoreCounts counts = check_store(store);
  EXPECT_EQ(counts.run_lines, 1U);
  EXPECT_EQ(counts.run_entries, 1U);
  EXPECT_EQ(counts.event_lines, 0U);
  const std::vector<fs::path> segments = files_under(fs::path(store) / ".index.d", ".ndjson");
  ASSERT_EQ(segments.size(), 1U);
  EXPECT_TRUE(segments[0].filename().string().starts_with("runs-")) << segments[0];
}

// A streamed turn's event lines are in the store while the harness still
// runs, before the run line.
TEST_F(RunHistory, AStreamedTurnWritesItsEventLinesWhileItRuns) {
  const std::string store = path("H");
  // Lines a second apart: the first event is complete at the third line,
  // three seconds before the harness ends.
  Process process(spec(history_run(store, {"--stream", "--prompt", "hi"}),
                       {{"MOCK_STDOUT", k_tool_turn}, {"MOCK_STREAM_DELAY_MS", "1000"}}));
  bool seen = false;
  // Polls for at least twelve seconds of sleep before giving up. Each pass runs the full store
  // check, so the locators are also verified while the run is still appending.
  for (int i = 0; i < 600 && !seen; ++i) {
    seen = check_store(store).event_entries >= 1;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(seen);
  // Has to come before finish(), which waits for the run to end; by then the run line is there, as
  // the count below shows.
  EXPECT_EQ(check_store(store).run_lines, 0U);
  const ProcessResult result = process.finish();
  ASSERT_EQ(result.exit_code, 0) << describe(result);
  const StoreCounts counts = check_store(store);
  // Two tool calls: a call and a result event each.
  EXPECT_EQ(counts.event_lines, 4U);
  EXPECT_EQ(counts.event_entries, 4U);
  EXPECT_EQ(counts.run_lines, 1U);
  // Four event lines and then the run line: the last position proves that the run is recorded
  // after its events.
  const std::vector<json> lines = complete_lines(files_under(store, ".jsonl").at(0), false);
  ASSERT_EQ(lines.size(), 5U);
  EXPECT_EQ(lines.back()["type"], "run");
}

// The mock's default codex reply carries no provider timing, so its run
// cannot be recorded: the run warns and goes on, and its report names a
// session file only when some candidate's run is in it.
TEST_F(RunHistory, ARunThatCannotBeRecordedIsNotNamedInTheReport) {
  const std::string store = path("H");
  const Args codex = {"run",   "--history",      "--history-dir", store,      "--harness",
                      "codex", "--mock-harness", "codex",         "--format", "json"};
  Args alone = codex;
  alone.insert(alone.end(), {"--prompt", "hi"});
  const ProcessResult result = run(alone);
  ASSERT_EQ(result.exit_code, 0) << describe(result);
  EXPECT_EQ(result.err,
            "tallyforge: warning: could not write history record for `codex`: new history run "
            "lacks complete v1.0 telemetry; the harness's output did not give the full timing of "
            "the run and its tool calls that a history record needs, so this run was not "
            "recorded\n");
  EXPECT_TRUE(report_of(result)["history_file"].is_null());
  EXPECT_TRUE(files_under(store, ".jsonl").empty());

  // Parallel mode makes both harnesses run. In a fallback chain codex would succeed first and
  // claude-code would not get its turn, leaving nothing recorded.
  Args both = codex;
  both.insert(both.end(), {"--harness", "claude-code", "--mock-harness", "claude-code",
                           "--run-mode", "parallel", "--prompt", "hi"});
  const ProcessResult mixed = run(both);
  ASSERT_EQ(mixed.exit_code, 0) << describe(mixed);
  const std::vector<fs::path> sessions = files_under(store, ".jsonl");
  // The one session file is claude-code's; codex still leaves none, and the report names the file
  // that exists.
  ASSERT_EQ(sessions.size(), 1U);
  EXPECT_EQ(report_of(mixed)["history_file"], fs::canonical(sessions[0]).string());
  EXPECT_EQ(check_store(store).run_lines, 1U);
}

TEST_F(RunHistory, NothingIsWrittenWithHistoryOffOrForADryRun) {
  // Names a history directory but does not pass --history, which shows that the directory alone
  // does not switch recording on.
  const Args off = {"run",         "--history-dir", path("H"),
                    "--harness",   "claude-code",   "--mock-harness",
                    "claude-code", "--prompt",      "hi"};
  ASSERT_EQ(run(off).exit_code, 0);
  Args dry = history_run(path("H"), {"--prompt", "hi", "--print-command"});
  ASSERT_EQ(run(dry).exit_code, 0);
  // Neither the directory named on the command line nor the default one under the state directory
  // may even be created.
  EXPECT_FALSE(fs::exists(path("H")));
  EXPECT_FALSE(fs::exists(path("state/tallyforge/history")));

  // The configuration and its environment variable switch it on.
  const Args plain = {"run",         "--harness", "claude-code", "--mock-harness",
                      "claude-code", "--prompt",  "hi"};
  // No directory is given here, so the record lands in the default place under the state
  // directory.
  ASSERT_EQ(run(plain, {{"TALLYFORGE_HISTORY", "true"}}).exit_code, 0);
  EXPECT_EQ(check_store(path("state/tallyforge/history")).run_lines, 1U);
  // This configuration stays in force for the remaining runs, so the last one has to overcome it
  // with --no-history.
  write_config("history = true\nhistory_dir = \"" + path("C") + "\"\n");
  ASSERT_EQ(run(plain).exit_code, 0);
  EXPECT_EQ(check_store(path("C")).run_lines, 1U);
  Args no = plain;
  no.push_back("--no-history");
  ASSERT_EQ(run(no).exit_code, 0);
  // Still one run line, the one from the run before: the option wins over the configuration.
  EXPECT_EQ(check_store(path("C")).run_lines, 1U);
}

// The name and labels a run is recorded under, and the directory from the
// environment.
TEST_F(RunHistory, NameLabelsAndDirectoryComeFromOptionsOverTheEnvironment) {
  const Args args = {
      "run",      "--history", "--harness",      "claude-code", "--mock-harness",  "claude-code",
      "--prompt", "hi",        "--history-name", "My Review",   "--history-label", "team=core"};
  const ProcessResult result = run(args, {{"TALLYFORGE_HISTORY_DIR", path("E")},
                                          {"TALLYFORGE_HISTORY_LABELS", "team=web, env=ci"}});
  ASSERT_EQ(result.exit_code, 0) << describe(result);
  const std::vector<fs::path> sessions = files_under(path("E"), ".jsonl");
  ASSERT_EQ(sessions.size(), 1U);
  EXPECT_TRUE(sessions[0].filename().string().starts_with("my-review-")) << sessions[0];
  // The two label sources are merged by key. The environment gives team=web and env=ci and the
  // option gives team=core, so team is replaced while env is kept.
  const json labels = {{"env", "ci"}, {"team", "core"}};
  const std::vector<json> lines = complete_lines(sessions[0], false);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0]["name"], "my-review");
  EXPECT_EQ(lines[0]["labels"], labels);
  // The labels are stored twice, in the session line and in the index entry, and both copies must
  // agree.
  const std::vector<fs::path> segments = files_under(fs::path(path("E")) / ".index.d", ".ndjson");
  ASSERT_EQ(segments.size(), 1U);
  EXPECT_EQ(complete_lines(segments[0], false).at(0)["labels"], labels);
}

TEST_F(RunHistory, AnInvalidLabelFailsTheRunEvenWithoutHistory) {
  // The three cases are history off, a dry run and history on. The label "=x" has nothing before
  // its equals sign, and it is refused in each case before a harness starts.
  for (const char* extra : {"--no-history", "--print-command", "--history"}) {
    SCOPED_TRACE(extra);
    const ProcessResult result = run_refused({"--prompt", "hi", extra, "--history-label", "=x"});
    EXPECT_TRUE(result.err.starts_with("tallyforge: invalid history label: ")) << result.err;
  }
}

TEST_F(RunHistory, WithoutAStateDirectoryTheRunWarnsOnceAndGoesOn) {
  ProcessSpec no_state = spec({"run", "--history", "--harness", "claude-code", "--mock-harness",
                               "claude-code", "--prompt", "hi"});
  // By the XDG convention the state directory comes from XDG_STATE_HOME or, failing that, from a
  // default under HOME, so both have to go before no directory can be found.
  std::erase_if(no_state.env, [](const std::string& entry) {
    return entry.starts_with("HOME=") || entry.starts_with("XDG_STATE_HOME=");
  });
  const ProcessResult result = run_process(no_state);
  EXPECT_EQ(result.exit_code, 0) << describe(result);
  EXPECT_EQ(result.err,
            "tallyforge: warning: history is enabled but no history directory could be resolved "
            "(pass --history-dir, set `history_dir`, or TALLYFORGE_HISTORY_DIR); skipping history "
            "for this run\n");
}

TEST_F(RunHistory, PointerLinesOnePerCandidateAndAFailureWarnsOnce) {
  const std::string pointers = path("p/pointers.ndjson");
  // The pointer file is the last argument on purpose: the variants below replace it through
  // back(), so new arguments must go before it.
  const Args two = {"run",
                    "--history",
                    "--history-dir",
                    path("H"),
                    "--harness",
                    "claude-code",
                    "--harness",
                    "goose",
                    "--mock-harness",
                    "claude-code",
                    "--mock-harness",
                    "goose",
                    "--run-mode",
                    "parallel",
                    "--prompt",
                    "hi",
                    "--history-pointer-file",
                    pointers};
  ASSERT_EQ(run(two).exit_code, 0);
  const std::vector<json> lines = complete_lines(pointers, false);
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_NE(lines[0]["history_id"], lines[1]["history_id"]);

  // A configured pointer file is switched off by an empty option.
  write_config("history_pointer_file = \"" + pointers + "\"\n");
  Args off = two;
  off.back() = "";
  ASSERT_EQ(run(off).exit_code, 0);
  // Still the two lines of the first run. The run with the empty option appended none, although
  // the configuration names the file.
  EXPECT_EQ(complete_lines(pointers, false).size(), 2U);

  // A pointer file that cannot be opened: one warning, both runs recorded.
  Args broken = two;
  broken.back() = path("H");  // a directory
  const ProcessResult result = run(broken);
  EXPECT_EQ(result.exit_code, 0) << describe(result);
  EXPECT_EQ(lines_of(result.err).size(), 1U) << result.err;
  EXPECT_TRUE(
      result.err.starts_with("tallyforge: warning: could not append to history pointer "
                             "file `" +
                             path("H") + "`: "))
      << result.err;
  EXPECT_TRUE(result.err.ends_with("; skipping pointer lines for this run\n")) << result.err;
  // Three invocations with two harnesses each give six run lines: losing the pointer lines does
  // not cost the history records.
  EXPECT_EQ(check_store(path("H")).run_lines, 6U);
}

// Fifty streamed runs on one store and one pointer file at once.
TEST_F(RunHistory, ConcurrentRunsNeverTearOrInterleaveALine) {
  const std::string store = path("H");
  const std::string pointers = path("pointers.ndjson");
  constexpr std::size_t k_runs = 50;
  std::vector<Process> processes;
  // The processes are all started before the first is waited for, so that their writes to the
  // shared files overlap.
  for (std::size_t i = 0; i < k_runs; ++i) {
    processes.emplace_back(
        spec(history_run(store, {"--stream", "--prompt", "run " + std::to_string(i),
                                 "--history-pointer-file", pointers}),
             {{"MOCK_STDOUT", k_tool_turn}, {"MOCK_STREAM_DELAY_MS", "1"}}));
  }
  for (Process& process : processes) {
    const ProcessResult result = process.finish();
    EXPECT_EQ(result.exit_code, 0) << describe(result);
  }
  // Torn lines are not allowed here, so two writers mixing their bytes would show up as a line
  // that does not parse or a locator that misses.
  const StoreCounts counts = check_store(store);
  EXPECT_EQ(counts.run_lines, k_runs);
  EXPECT_EQ(counts.run_entries, k_runs);
  // Each run has two tool calls with a call and a result event each, so fifty runs give 200 event
  // lines.
  EXPECT_EQ(counts.event_lines, 4 * k_runs);
  EXPECT_EQ(counts.event_entries, 4 * k_runs);
  EXPECT_EQ(complete_lines(pointers, false).size(), k_runs);
  EXPECT_TRUE(nothing_left());
}

// Writers killed at random points leave at most a torn last line, which the
// next appender ends before its own.
TEST_F(RunHistory, KilledWritersLeaveOnlyWholeLinesBehind) {
  const std::string store = path("H");
  // The fixed seed repeats the same pauses in each execution, though where a kill lands in the
  // writer's work still depends on scheduling.
  std::mt19937 random(20261216);
  std::vector<Process> processes;
  for (int i = 0; i < 30; ++i) {
    processes.emplace_back(spec(history_run(store, {"--stream", "--prompt", "x"}),
                                {{"MOCK_STDOUT", k_tool_turn}, {"MOCK_STREAM_DELAY_MS", "2"}}));
  }
  // Kills 15 of the 30 writers, those at even positions, with a pause of 0 to 19 ms before each
  // kill so that they are hit at different stages.
  for (std::size_t i = 0; i < processes.size(); i += 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
    ::kill(processes[i].pid(), SIGKILL);
  }
  // Waits for killed and surviving writers alike, so that nothing is still appending during the
  // check. The results are ignored because a killed run has no useful exit code.
  for (Process& process : processes) process.finish();
  check_store(store, true);
  // The survivors and one more run append whole lines after any torn one.
  ASSERT_EQ(run(history_run(store, {"--stream", "--prompt", "x"}),
                {{"MOCK_STDOUT", k_tool_turn}, {"MOCK_STREAM_DELAY_MS", "0"}})
                .exit_code,
            0);
  // The 15 writers left alone plus the final run make 16. It is a lower bound because a kill may
  // arrive after its target has already written its run line.
  EXPECT_GE(check_store(store, true).run_lines, 16U);
}

}  // namespace
}  // namespace tallyforge::e2e
