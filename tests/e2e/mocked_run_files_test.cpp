// Mocked runs of the harnesses that take their one-shot hook through project
// files: the hook is in the files while the turn runs, and afterwards the
// project is byte for byte what it was, on every way the run can end.
//
// The mock harness is held at its start (MOCK_HOLD_FILE) so the test can look
// at the project in the middle of the turn, signal the run, or start a second
// run, and then let it go on.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "core/support/base64.hpp"
#include "core/support/fs.hpp"
#include "core/support/sha1.hpp"
#include "tests/e2e/run_fixture.hpp"
#include "tests/patience.hpp"

namespace tallyforge::e2e {
namespace {

namespace fs = std::filesystem;

struct MockedFilesHarness {
  std::string id;
  std::string hook_file;  // relative to the project, while the turn runs
  std::string marker;     // text of the installed hook
};

const std::vector<MockedFilesHarness> k_mocked_files_harnesses = {
    {"codex", ".codex/hooks.json", " mock codex --rules "},
    {"opencode", ".opencode/plugin/tallyforge-mock.js", R"("mock","opencode","--rules",)"},
    {"goose", ".agents/plugins/tallyforge-mock/hooks/hooks.json", " mock goose --rules "},
    {"crush", "crush.json", " mock crush --rules "},
    {"cursor", ".cursor/hooks.json", " mock cursor --rules "},
};

class MockedRunFiles : public RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    write_text(path("r.json"), R"({"rules":[{"match":{"tool":"Bash"},"action":{"deny":["no"]}}]})");
  }

  // Every entry under the project with its bytes (a link as its target) and
  // permission bits: what `diff -r` and `ls -l` would tell apart.
  std::map<std::string, std::string> project_tree() const {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(path("work"))) {
      struct stat info {};
      ::lstat(entry.path().c_str(), &info);
      std::string what = std::to_string(info.st_mode & 07777U) + " ";
      if (entry.is_symlink()) {
        what += "-> " + fs::read_symlink(entry.path()).string();
      } else if (entry.is_regular_file()) {
        what += read_text(entry.path().string()).value_or("?");
      } else {
        what += "<dir>";
      }
      entries[entry.path().string()] = what;
    }
    return entries;
  }

  // Files a user already has where the hooks go, in every shape the
  // installer meets: a hooks file with entries, a settings file behind a
  // link, a plugin directory with another plugin, a dot-named Crush file.
  void write_existing_hook_files() const {
    fs::create_directories(path("work/.codex"));
    write_text(
        path("work/.codex/hooks.json"),
        R"({ "hooks": {"PreToolUse": [{"hooks": [{"type":"command","command":"mine"}]}]} })");
    ::chmod(path("work/.codex/hooks.json").c_str(), 0640);
    fs::create_directories(path("work/.opencode/plugin"));
    write_text(path("work/.opencode/plugin/other.js"), "export const x = 1;\n");
    fs::create_directories(path("work/.agents/plugins/other"));
    write_text(path("work/.crush.json"), "{\"options\": {\"debug\": true}}\n");
    ::chmod(path("work/.crush.json").c_str(), 0600);
    fs::create_directories(path("work/.cursor"));
    write_text(path("work/cursor-hooks.json"), "{\"version\": 1, \"hooks\": {}}");
    fs::create_symlink("../cursor-hooks.json", path("work/.cursor/hooks.json"));
  }

  Args mocked_run_args(const std::vector<std::string>& ids) const {
    Args args = {"run", "--format", "json", "--mock-rules", "../r.json", "--spy-file", "s.jsonl"};
    for (const std::string& id : ids) {
      args.insert(args.end(), {"--harness", id, "--mock-harness", id});
    }
    args.insert(args.end(), {"--prompt", "hi"});
    return args;
  }

  // Waits until a held harness has started (it creates the hold file).
  bool harness_started(const std::string& hold) const {
    const auto deadline = test_support::patient_deadline();
    while (!fs::exists(hold)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Lets every held harness of this test go on.
  void release(const std::string& hold) const {
    std::ofstream out(hold, std::ios::app);
    for (const pid_t pid : marked_processes()) out << pid << "\n";
  }
};

TEST_F(MockedRunFiles, HookIsInPlaceDuringTheTurnAndGoneAfter) {
  for (const bool existing : {false, true}) {
    for (const MockedFilesHarness& harness : k_mocked_files_harnesses) {
      SCOPED_TRACE(harness.id + (existing ? " with existing files" : " in an empty project"));
      if (existing) write_existing_hook_files();
      const auto before = project_tree();
      const std::string hold = path("hold-" + harness.id + std::to_string(existing));
      Process process(spec(mocked_run_args({harness.id}), {{"MOCK_HOLD_FILE", hold}}));
      ASSERT_TRUE(harness_started(hold));
      std::string hook_file = path("work/" + harness.hook_file);
      if (existing && harness.id == "crush") hook_file = path("work/.crush.json");
      EXPECT_NE(read_text(hook_file).value_or("").find(harness.marker), std::string::npos)
          << read_text(hook_file).value_or("<none>");
      release(hold);
      const ProcessResult result = process.finish();
      EXPECT_EQ(result.exit_code, 0) << describe(result);
      EXPECT_EQ(report_of(result)["spy_file"], path("work/s.jsonl"));
      EXPECT_EQ(project_tree(), before);
      EXPECT_TRUE(nothing_left());
      fs::remove_all(path("work"));
      fs::create_directory(path("work"));
    }
  }
}

TEST_F(MockedRunFiles, WiringFailureAtTheSecondHarnessPutsTheFirstBack) {
  write_existing_hook_files();
  write_text(path("work/.crush.json"), "[1]\n");
  const auto before = project_tree();
  const ProcessResult result =
      run(mocked_run_args({"codex", "goose", "crush"}), {{"MOCK_LOG_FILE", path("log")}});
  EXPECT_EQ(result.exit_code, 2) << describe(result);
  EXPECT_EQ(result.err, "tallyforge: cannot sync into `" + path("work/.crush.json") +
                            "`: its top-level JSON value is not an object; fix or remove it and "
                            "re-run (tallyforge only rewrites files it can parse, so it never "
                            "destroys content it does not understand)\n");
  EXPECT_FALSE(read_text(path("log"))) << "a harness started";
  EXPECT_EQ(project_tree(), before);
}

TEST_F(MockedRunFiles, SecondSignalMidTurnRestoresAndEnds) {
  write_existing_hook_files();
  const auto before = project_tree();
  const std::string hold = path("hold");
  Process process(spec(mocked_run_args({"claude-code", "codex", "goose", "cursor"}),
                       {{"MOCK_HOLD_FILE", hold}}));
  ASSERT_TRUE(harness_started(hold));
  ASSERT_NE(project_tree(), before);
  // The private settings file of claude-code exists only for the run.
  const std::vector<std::string> settings = temp_leftovers();
  ASSERT_EQ(settings.size(), 1U);
  struct stat info {};
  ASSERT_EQ(::stat((tmp() + "/" + settings[0]).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777U, 0600U);
  // Two different signals, so the second cannot merge into the first while
  // that one is still pending.
  ::kill(process.pid(), SIGTERM);
  ::kill(process.pid(), SIGINT);
  const ProcessResult result = process.finish();
  EXPECT_EQ(result.exit_code, 130) << describe(result);
  EXPECT_EQ(project_tree(), before);
  EXPECT_EQ(temp_leftovers(), std::vector<std::string>{});
  EXPECT_TRUE(nothing_left());
}

TEST_F(MockedRunFiles, ConcurrentRunsInOneProjectTakeTurns) {
  write_existing_hook_files();
  const auto before = project_tree();
  const std::string hold = path("hold");
  Process first(spec(mocked_run_args({"codex", "crush"}), {{"MOCK_HOLD_FILE", hold}}));
  ASSERT_TRUE(harness_started(hold));
  // The second run's standard error goes to a file, so the test can see the
  // warning while that run waits.
  const std::string second_err = path("second.err");
  std::string line = "exec '" + std::string(TALLYFORGE_BINARY) + "'";
  for (const std::string& arg : mocked_run_args({"codex", "crush"})) line += " '" + arg + "'";
  ProcessSpec second_spec = spec({}, {});
  second_spec.argv = {"/bin/sh", "-c", line + " 2>'" + second_err + "'"};
  Process second(second_spec);
  ASSERT_TRUE(wait_for_text(second_err, "waiting for it to restore them"));
  release(hold);
  const ProcessResult first_result = first.finish();
  EXPECT_EQ(first_result.exit_code, 0) << describe(first_result);
  const ProcessResult second_result = second.finish();
  EXPECT_EQ(second_result.exit_code, 0) << describe(second_result);
  EXPECT_EQ(read_text(second_err).value_or(""),
            "tallyforge: warning: another mocked run is using the hook files of `" + path("work") +
                "`; waiting for it to restore them\n");
  EXPECT_EQ(project_tree(), before);
  EXPECT_TRUE(nothing_left());
}

TEST_F(MockedRunFiles, AFileEditedDuringTheRunIsLeftWithAWarning) {
  write_existing_hook_files();
  const std::string hold = path("hold");
  Process process(spec(mocked_run_args({"codex", "goose"}), {{"MOCK_HOLD_FILE", hold}}));
  ASSERT_TRUE(harness_started(hold));
  const std::string codex = path("work/.codex/hooks.json");
  const std::string edited = read_text(codex).value_or("") + "\n";
  write_text(codex, edited);
  release(hold);
  const ProcessResult result = process.finish();
  EXPECT_EQ(result.exit_code, 0) << describe(result);
  EXPECT_EQ(result.err, "tallyforge: warning: `" + codex +
                            "` changed during the mocked run, so it was left as it is; the run's "
                            "hook entry may still be in it\n");
  EXPECT_EQ(read_text(codex), edited);
  EXPECT_FALSE(fs::exists(path("work/.agents/plugins/tallyforge-mock")));
  EXPECT_TRUE(nothing_left());
}

// SIGKILL leaves the hooks in the project and the run's recovery record in
// the state directory; the next mocked run in that project (and only there)
// puts back what still holds the dead run's hook, and leaves what the user
// changed since. A next run under another TMPDIR does the same, but leaves
// the dead run's settings file, which lies outside the project and outside
// its own TMPDIR, with a warning.
TEST_F(MockedRunFiles, TheNextRunRepairsWhatAKilledRunLeft) {
  struct Row {
    std::string name;
    std::string next_tmp;  // the TMPDIR of the next run
  };
  const std::vector<Row> rows = {
      {"the same TMPDIR", tmp()},
      {"another TMPDIR", path("tmp-b")},
  };
  fs::create_directory(path("other"));
  fs::create_directory(path("tmp-b"));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_existing_hook_files();
    const auto before = project_tree();
    const std::string hold = path("hold-" + std::to_string(&row - rows.data()));
    Process killed(
        spec(mocked_run_args({"claude-code", "codex", "opencode", "goose", "crush", "cursor"}),
             {{"MOCK_HOLD_FILE", hold}}));
    ASSERT_TRUE(harness_started(hold));
    const pid_t killed_pid = killed.pid();
    ::kill(killed_pid, SIGKILL);
    release(hold);
    killed.finish();
    EXPECT_TRUE(nothing_left());
    const auto left = project_tree();
    ASSERT_NE(left, before);
    const std::vector<std::string> settings = temp_leftovers();
    ASSERT_EQ(settings.size(), 1U);
    std::vector<fs::path> records;
    for (const auto& entry : fs::directory_iterator(path("state/tallyforge/mock-runs"))) {
      records.push_back(entry.path());
    }
    ASSERT_EQ(records.size(), 1U);
    struct stat info {};
    ASSERT_EQ(::stat(records[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777U, 0600U);
    ASSERT_EQ(::stat(path("state/tallyforge/mock-runs").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777U, 0700U);

    // A mocked run in another project does not touch them.
    ProcessSpec elsewhere = spec(mocked_run_args({"codex"}));
    elsewhere.cwd = path("other");
    const ProcessResult other = Process(elsewhere).finish();
    EXPECT_EQ(other.exit_code, 0) << describe(other);
    EXPECT_EQ(other.err, "");
    EXPECT_EQ(project_tree(), left);

    const std::string codex = path("work/.codex/hooks.json");
    const std::string edited = read_text(codex).value_or("") + "\n";
    write_text(codex, edited);
    const ProcessResult next = run(mocked_run_args({"codex"}), {{"TMPDIR", row.next_tmp}});
    EXPECT_EQ(next.exit_code, 0) << describe(next);
    auto expected_tree = before;
    expected_tree[codex] = left.at(codex) + "\n";
    EXPECT_EQ(project_tree(), expected_tree);
    EXPECT_TRUE(fs::is_empty(path("state/tallyforge/mock-runs")));

    // One warning per file: every file the dead run had changed is named.
    const std::string ended =
        "mocked run " + std::to_string(killed_pid) + ", which ended without restoring it";
    std::multiset<std::string> expected = {"tallyforge: warning: `" + codex + "` changed after " +
                                           ended +
                                           ", installed its hook, so it was left as it is; that "
                                           "run's hook entry may still be in it"};
    std::vector<std::string> restored;
    const std::string settings_file = tmp() + "/" + settings[0];
    if (row.next_tmp == tmp()) {
      restored.push_back(settings_file);
      EXPECT_EQ(temp_leftovers(), std::vector<std::string>{});
    } else {
      expected.insert("tallyforge: warning: left `" + settings_file + "` as it is: " + ended +
                      ", made it as its settings file, but it lies outside the project and "
                      "outside this run's temporary directory `" +
                      row.next_tmp + "`; remove it by hand if it is still there");
      EXPECT_EQ(temp_leftovers(), settings);
      fs::remove(settings_file);
    }
    for (const auto& [file, state] : left) {
      const auto old = before.find(file);
      if (file != codex && !state.ends_with("<dir>") &&
          (old == before.end() || old->second != state)) {
        restored.push_back(file);
      }
    }
    EXPECT_EQ(restored.size(), row.next_tmp == tmp() ? 6U : 5U);
    for (const std::string& file : restored) {
      expected.insert("tallyforge: warning: restored `" + file + "` as it was before " + ended);
    }
    std::multiset<std::string> lines;
    std::istringstream err(next.err);
    for (std::string line; std::getline(err, line);) lines.insert(line);
    EXPECT_EQ(lines, expected) << next.err;
    fs::remove_all(path("work"));
    fs::create_directory(path("work"));
  }
}

// Recovery records another hand wrote: each names the record of an earlier
// mocked run of this project, and each, acted on, would touch what no mocked
// run touches (the record of a live process that is no run, as any pid is
// when the record's lock can be taken).
class ForgedRecords : public MockedRunFiles {
 protected:
  void SetUp() override {
    MockedRunFiles::SetUp();
    make_outside();
  }

  // A file and an empty directory outside the project.
  void make_outside() const {
    fs::create_directories(path("outside/empty"));
    write_text(path("outside/precious.txt"), "keep");
    ::chmod(path("outside/precious.txt").c_str(), 0644);
  }

  void expect_outside_untouched() const {
    EXPECT_EQ(read_text(path("outside/precious.txt")), "keep");
    struct stat info {};
    ASSERT_EQ(::stat(path("outside/precious.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777U, 0644U);
    EXPECT_TRUE(fs::is_directory(path("outside/empty")));
  }

  // Files anywhere in the test's directory with a set-user-id,
  // set-group-id or sticky mode.
  std::vector<std::string> special_mode_files() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(m_dir)) {
      struct stat info {};
      if (::lstat(entry.path().c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
          (info.st_mode & 07000U) != 0) {
        found.push_back(entry.path().string());
      }
    }
    return found;
  }

  std::string records() const { return path("state/tallyforge/mock-runs"); }

  // Where a record of an earlier mocked run in the project is kept.
  std::string record_path() const {
    const std::string key = support::to_hex(support::sha1(fs::canonical(path("work")).string()));
    return records() + "/" + key.substr(0, 16) + "-1.json";
  }

  static nlohmann::json state(const std::string& kind, const std::string& contents) {
    return {{"kind", kind}, {"contents", support::base64_encode(contents)}};
  }

  // A record of mocked run 1 whose plan holds `files` and `directories`.
  static std::string record_text(const nlohmann::json& files,
                                 const std::vector<std::string>& directories = {}) {
    nlohmann::json encoded = nlohmann::json::array();
    for (const std::string& directory : directories) {
      encoded.push_back(support::base64_encode(directory));
    }
    return nlohmann::json{{"pid", 1}, {"files", files}, {"created_directories", encoded}}.dump();
  }

  // A remembered file: `before` is what it held before the run, `installed`
  // what the run left there.
  static nlohmann::json file_entry(const std::string& file, const nlohmann::json& before,
                                   unsigned mode, const nlohmann::json& installed) {
    nlohmann::json entry = before;
    entry["path"] = support::base64_encode(file);
    entry["directory"] = support::base64_encode(fs::path(file).parent_path().string());
    entry["mode"] = mode;
    entry["installed"] = installed;
    return entry;
  }

  // A record that, acted on, removes the file outside the project.
  std::string removing_outside() const {
    return record_text(nlohmann::json::array({file_entry(
        path("outside/precious.txt"), state("missing", ""), 0, state("regular", "keep"))}));
  }

  // `mock-runs` made 0700 and empty, as tallyforge makes it.
  void make_records() const {
    fs::create_directories(records());
    ::chmod(path("state/tallyforge").c_str(), 0700);
    ::chmod(records().c_str(), 0700);
  }

  ProcessResult mocked_run() const { return run_process(spec(mocked_run_args({"codex"}))); }
};

TEST_F(ForgedRecords, ADamagedRecordIsReportedOnceThenRemovedAndNeverActedOn) {
  struct Row {
    std::string name;
    bool needs_root;
    // Puts the record at `record`; the reason the warning gives.
    std::function<std::string(const std::string& record)> plant;
  };
  const std::string work = path("work");
  const std::vector<Row> rows = {
      {"naming a file outside the project", false,
       [&](const std::string& record) {
         write_text(record, removing_outside());
         return "it names `" + path("outside/precious.txt") + "`, which a mocked run in `" + work +
                "` never writes";
       }},
      {"naming another run's settings file outside the project", false,
       [&](const std::string& record) {
         // Run 1's own would be passed over; run 2's is no file of run 1.
         const std::string settings = path("outside/tallyforge-mock-claude-code-2-0123abcd.json");
         write_text(settings, "{}");
         write_text(record, record_text(nlohmann::json::array({file_entry(
                                settings, state("missing", ""), 0, state("regular", "{}"))})));
         return "it names `" + settings + "`, which a mocked run in `" + work + "` never writes";
       }},
      {"giving a hook file a set-user-id mode", false,
       [&](const std::string& record) {
         const std::string hook = path("work/.codex/hooks.json");
         fs::create_directories(path("work/.codex"));
         write_text(record,
                    record_text(nlohmann::json::array({file_entry(
                        hook, state("regular", "#!/bin/sh\n"), 04755, state("missing", ""))})));
         return "it gives `" + hook +
                "` the mode 4755 (set-user-id, set-group-id or sticky), which a mocked run never "
                "restores";
       }},
      {"naming a directory outside the project", false,
       [&](const std::string& record) {
         write_text(record, record_text(nlohmann::json::array(), {path("outside/empty")}));
         return "it names the directory `" + path("outside/empty") + "`, which a mocked run in `" +
                work + "` never creates";
       }},
      {"a FIFO", false,
       [&](const std::string& record) {
         EXPECT_EQ(::mkfifo(record.c_str(), 0600), 0);
         return std::string("it is not a regular file");
       }},
      {"a link to a record elsewhere", false,
       [&](const std::string& record) {
         write_text(path("outside/record.json"), removing_outside());
         fs::create_symlink(path("outside/record.json"), record);
         return std::string("it is a symbolic link");
       }},
      {"a second link to a file elsewhere", false,
       [&](const std::string& record) {
         fs::create_hard_link(path("outside/precious.txt"), record);
         return std::string("it has 2 links");
       }},
      {"larger than any record", false,
       [&](const std::string& record) {
         write_text(record, removing_outside());
         fs::resize_file(record, (std::uintmax_t{64} << 20) + 1);
         return std::string("it is larger than 64 MiB");
       }},
      {"unparsable", false,
       [&](const std::string& record) {
         write_text(record, "{\"pid\": 1, \"files\": [");
         return std::string("it is not a mocked-run record");
       }},
      {"another user's", true,
       [&](const std::string& record) {
         write_text(record, removing_outside());
         EXPECT_EQ(::chown(record.c_str(), 65534, 65534), 0);
         return std::string("it belongs to uid 65534, not to this user (uid 0)");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.needs_root && ::geteuid() != 0) continue;
    fs::remove_all(records());
    make_records();
    const std::string record = record_path();
    const std::string why = row.plant(record);
    const auto before = project_tree();

    const ProcessResult first = mocked_run();
    ASSERT_FALSE(first.timed_out) << describe(first);
    EXPECT_EQ(first.exit_code, 0) << describe(first);
    EXPECT_EQ(first.err, "tallyforge: warning: could not use the recovery record `" + record +
                             "` of an earlier mocked run: " + why + "; it was removed\n");
    struct stat info {};
    EXPECT_NE(::lstat(record.c_str(), &info), 0) << "the record is still there";
    const ProcessResult second = mocked_run();
    EXPECT_EQ(second.exit_code, 0) << describe(second);
    EXPECT_EQ(second.err, "");

    expect_outside_untouched();
    if (fs::exists(path("outside/record.json"))) {
      EXPECT_EQ(read_text(path("outside/record.json")), removing_outside());
    }
    EXPECT_EQ(special_mode_files(), std::vector<std::string>{});
    EXPECT_EQ(project_tree(), before);
    EXPECT_TRUE(nothing_left());
    for (const char* dir : {"outside", "work"}) fs::remove_all(path(dir));
    fs::create_directory(path("work"));
    make_outside();
  }
}

// State directories another user could have filled: refused (a link in the
// place of mock-runs for its target, the link left as it is) before a record
// in them is read. Only root can make a directory another user's.
TEST_F(ForgedRecords, StateDirectoriesOthersCouldWriteAreNeverRead) {
  const bool root = ::geteuid() == 0;
  struct Row {
    std::string name;
    bool needs_root;
    // Prepares the state directory; the error the run is refused with, or
    // empty when the run goes on.
    std::function<std::string()> prepare;
  };
  const std::string theirs = path("theirs");
  const std::vector<Row> rows = {
      {"mock-runs open to everyone", false,
       [&] {
         write_text(record_path(), removing_outside());
         ::chmod(records().c_str(), 0777);
         return "refusing the state directory " + records() +
                ": group or others may write to it (mode 0777); fix it and the rest of " +
                path("state/tallyforge") + " with `chmod -R go-w " + path("state/tallyforge") + "`";
       }},
      {"the state root of another user", true,
       [&] {
         write_text(record_path(), removing_outside());
         ::chmod(path("state/tallyforge").c_str(), 0777);
         EXPECT_EQ(::chown(path("state/tallyforge").c_str(), 65534, 65534), 0);
         return "refusing the state directory " + path("state/tallyforge") +
                ": it belongs to uid 65534, not to this user (uid 0); move it away";
       }},
      {"mock-runs a link to another user's directory", true,
       [&] {
         fs::create_directories(theirs);
         const std::string name = fs::path(record_path()).filename().string();
         write_text(theirs + "/" + name, removing_outside());
         EXPECT_EQ(::chown((theirs + "/" + name).c_str(), 65534, 65534), 0);
         EXPECT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
         fs::remove_all(records());
         fs::create_directory_symlink(theirs, records());
         return "refusing the state directory " + records() +
                ": it belongs to uid 65534, not to this user (uid 0)";
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.needs_root && !root) continue;
    make_records();
    const std::string refusal = row.prepare();
    const auto before = project_tree();
    const ProcessResult result =
        run_process(spec(mocked_run_args({"codex"}), {{"MOCK_LOG_FILE", path("log")}}));
    ASSERT_FALSE(result.timed_out) << describe(result);
    if (refusal.empty()) {
      EXPECT_EQ(result.exit_code, 0) << describe(result);
      EXPECT_EQ(result.err, "");
      EXPECT_FALSE(fs::is_symlink(records()));
      EXPECT_TRUE(fs::is_empty(records()));
      EXPECT_EQ(read_text(theirs + "/" + fs::path(record_path()).filename().string()),
                removing_outside());
    } else {
      EXPECT_EQ(result.exit_code, 2) << describe(result);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "tallyforge: could not wire the one-shot mock hook: " + refusal + "\n");
      EXPECT_FALSE(read_text(path("log"))) << "a harness started";
      EXPECT_EQ(read_text(record_path()), removing_outside());
    }
    expect_outside_untouched();
    EXPECT_EQ(project_tree(), before);
    EXPECT_TRUE(nothing_left());
    if (root) {
      ASSERT_EQ(::chown(path("state/tallyforge").c_str(), 0, 0), 0);
    }
    fs::remove_all(path("state/tallyforge"));
    fs::remove_all(theirs);
  }
}

TEST_F(MockedRunFiles, ALiveRunsRecordIsNeverRepaired) {
  write_existing_hook_files();
  const auto before = project_tree();
  const std::string hold = path("hold");
  Process first(spec(mocked_run_args({"codex", "goose"}), {{"MOCK_HOLD_FILE", hold}}));
  ASSERT_TRUE(harness_started(hold));
  const auto installed = project_tree();
  // A mocked run that touches no project file goes on at once.
  const ProcessResult second = run(mocked_run_args({"claude-code"}));
  EXPECT_EQ(second.exit_code, 0) << describe(second);
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(project_tree(), installed);
  release(hold);
  const ProcessResult first_result = first.finish();
  EXPECT_EQ(first_result.exit_code, 0) << describe(first_result);
  EXPECT_EQ(first_result.err, "");
  EXPECT_EQ(project_tree(), before);
  EXPECT_TRUE(fs::is_empty(path("state/tallyforge/mock-runs")));
}

// The work directory lies in a git repository: Codex looks the project's
// trust up under the working directory and the repository's root, and the
// run trusts both for its one launch.
TEST_F(MockedRunFiles, CodexGetsItsHookEngineArgumentsAndTrustsTheProject) {
  fs::create_directory(path(".git"));
  const ProcessResult result = run(mocked_run_args({"codex"}), {{"MOCK_ARGV_FILE", path("argv")}});
  ASSERT_EQ(result.exit_code, 0) << describe(result);
  const auto trusted = [](const std::string& dir) {
    return "\"" + dir + "\"={trust_level=\"trusted\"}";
  };
  EXPECT_NE(
      read_text(path("argv"))
          .value_or("")
          .find("-c\nfeatures.hooks=true\n--dangerously-bypass-hook-trust\n-c\nprojects={" +
                trusted(path("work")) + "," + trusted(fs::path(path(".git")).parent_path()) + "}"),
      std::string::npos)
      << read_text(path("argv")).value_or("");
  EXPECT_EQ(report_of(result)["spy_file"], path("work/s.jsonl"));
}

// A project that Codex's own configuration marks untrusted (under the
// working directory or the repository's root, in the Codex home the launch
// uses) is not trusted for a mocked run: the run is refused before anything
// runs or is written. A project Codex has no entry for, or trusts, runs.
TEST_F(MockedRunFiles, CodexRefusesAMockedRunInAProjectItIsToldNotToTrust) {
  fs::create_directory(path(".git"));
  const std::string root = fs::path(path(".git")).parent_path().string();
  const std::string user_config = path("home/.codex/config.toml");
  const std::string own_config = path("codex-home/config.toml");
  const auto entry = [](const std::string& dir, const std::string& level) {
    return "[projects.\"" + dir + "\"]\ntrust_level = \"" + level + "\"\n";
  };
  const auto refusal = [](const std::string& file, const std::string& dir) {
    return "tallyforge: harness `codex` cannot take a one-shot mock hook "
           "(`--mock-rules`/`--spy-file`): Codex runs a project's hooks only where it trusts the "
           "project, and `" +
           file + "` marks this one untrusted (`[projects.\"" + dir +
           "\"] trust_level = \"untrusted\"`); a mocked run does not override that setting, "
           "which also keeps the project's own configuration (its MCP servers, say) from "
           "running: trust the project there, or run without the mock\n";
  };
  struct Row {
    std::string name;
    // HOME/.codex/config.toml ("<dir>": a directory there, "<huge>": a sparse
    // file past the input cap)
    std::string user_file;
    std::string own_file;  // the Codex home the run's --env names
    std::string error;     // empty: the run goes on
  };
  const std::vector<Row> rows = {
      {"the working directory", entry(path("work"), "untrusted"), "",
       refusal(user_config, path("work"))},
      {"the repository's root", "model = \"m\"\n" + entry(root, "untrusted"), "",
       refusal(user_config, root)},
      {"in the launch's own Codex home", entry(path("work"), "trusted"),
       entry(path("work"), "untrusted"), refusal(own_config, path("work"))},
      {"a configuration that cannot be read", "<dir>", "",
       "tallyforge: could not wire the one-shot mock hook: could not read Codex's configuration "
       "`" +
           user_config +
           "` to check whether it trusts the project: not a regular file (a "
           "directory)\n"},
      {"a configuration larger than the input cap", "<huge>", "",
       "tallyforge: could not wire the one-shot mock hook: could not read Codex's configuration "
       "`" +
           user_config + "` to check whether it trusts the project: larger than 64 MiB\n"},
      {"trusted, another project untrusted",
       entry(path("work"), "trusted") + entry(path("other"), "untrusted"), "", ""},
      {"no entry", "model = \"m\"\n", "", ""},
  };
  const auto before = project_tree();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(path("home/.codex"));
    fs::remove_all(path("codex-home"));
    fs::remove(path("log"));
    fs::create_directories(path("home/.codex"));
    if (row.user_file == "<dir>") {
      fs::create_directories(user_config);
    } else if (row.user_file == "<huge>") {
      write_text(user_config, "");
      fs::resize_file(user_config, support::k_input_file_limit + 1);
    } else {
      write_text(user_config, row.user_file);
    }
    Args args = mocked_run_args({"codex"});
    if (!row.own_file.empty()) {
      fs::create_directories(path("codex-home"));
      write_text(own_config, row.own_file);
      args.insert(args.end(), {"--env", "CODEX_HOME=" + path("codex-home")});
    }
    const ProcessResult result = run(args, {{"MOCK_LOG_FILE", path("log")}});
    if (row.error.empty()) {
      EXPECT_EQ(result.exit_code, 0) << describe(result);
      EXPECT_TRUE(fs::exists(path("log"))) << "the harness never started";
    } else {
      EXPECT_EQ(result.exit_code, 2) << describe(result);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, row.error);
      EXPECT_FALSE(fs::exists(path("log"))) << "a harness started";
    }
    EXPECT_EQ(project_tree(), before);
  }
  EXPECT_TRUE(nothing_left());
}

}  // namespace
}  // namespace tallyforge::e2e
