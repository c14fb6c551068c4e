// `run --session NAME`: the first run stores the harness's session id under
// the state directory, the next one hands it back to the harness and
// reports the conversation as continued; the refusals start nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <functional>

#include "tests/e2e/run_fixture.hpp"

namespace tallyforge::e2e {
namespace {

namespace fs = std::filesystem;

// The id is spliced in unescaped, so it must hold no quote or backslash. With `sess-1` the text
// ends in `"session_id":"sess-1"}`.
std::string claude_reply(const std::string& session_id) {
  return R"({"type":"result","subtype":"success","result":"ok","session_id":")" + session_id +
         R"("})";
}

// The same successful result without the `session_id` key: a turn after which the run learns no
// new id from the harness.
const std::string k_no_id_reply = R"({"type":"result","subtype":"success","result":"ok"})";

// These helpers share one session name, `review`, and one project, the `work` directory, so
// consecutive calls of run_session() in a test meet the same record. A test seeds the store with a
// first run or by writing store_file() itself, then judges the next run by its report, its stderr,
// the harness's arguments and the record left on disk.
class RunSession : public RunTest {
 protected:
  std::string sessions() const { return path("state/tallyforge/sessions"); }
  // Holds only for the name `review`, the project `work` and the default store. A test that passes
  // another `--session`, `--cwd` or `--session-dir` has to build its own path.
  std::string store_file() const {
    return sessions() + "/" + project_slug_of(path("work")) + "/review.json";
  }

  // The reply reaches the mock harness through the environment, and `extra` goes after the fixed
  // arguments. The runs of a test share one argv file, so a test that reads something into its
  // absence removes it beforehand.
  ProcessResult run_session(const std::string& reply, Args extra = {}) const {
    Args args = {"run",         "--format",  "json",   "--harness", "claude-code", "--mock-harness",
                 "claude-code", "--session", "review", "--prompt",  "hi"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args, {{"MOCK_STDOUT", reply}, {"MOCK_ARGV_FILE", path("argv")}});
  }

  // One argument stands on each line, so an option and its value are found as
  // `--resume\nsess-1\n`. A missing file reads as empty text.
  std::string argv_lines() const { return read_text(path("argv")).value_or(""); }

  // Checks the exit code as well, so callers need not repeat it. A report without a `session` key
  // gives null, on which a lookup yields null again: the comparison then fails instead of
  // throwing.
  static nlohmann::json session_of(const ProcessResult& result) {
    EXPECT_EQ(result.exit_code, 0) << describe(result);
    return report_of(result).value("session", nlohmann::json());
  }

  // Parses without exceptions: a missing, empty or broken file gives a discarded value, for which
  // is_object() is false.
  nlohmann::json stored() const {
    return nlohmann::json::parse(read_text(store_file()).value_or(""), nullptr, false);
  }
};

// Returns the permission bits together with set-id and sticky bits. A failed stat gives 0, which
// matches neither of the modes expected below.
unsigned mode_of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777U;
}

TEST_F(RunSession, FirstRunCreatesTheNextContinues) {
  // Nothing is stored yet, so the harness gets no `--resume`, and the id in its reply becomes the
  // token of a new record.
  const ProcessResult first = run_session(claude_reply("sess-1"));
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(session_of(first), (nlohmann::json{{"name", "review"},
                                               {"phase", "create"},
                                               {"token", "sess-1"},
                                               {"store_file", store_file()}}));
  EXPECT_EQ(argv_lines().find("--resume"), std::string::npos) << argv_lines();
  const nlohmann::json record = stored();
  EXPECT_EQ(record["schema_version"], "0.2");
  EXPECT_EQ(record["name"], "review");
  EXPECT_EQ(record["project"], path("work"));
  EXPECT_EQ(record["harness"], "claude-code");
  EXPECT_EQ(record["token"], "sess-1");
  // The state root and the record give group and others no access. The modes are compared whole,
  // so one extra bit fails the test.
  EXPECT_EQ(mode_of(path("state/tallyforge")), 0700U);
  EXPECT_EQ(mode_of(store_file()), 0600U);

  // The harness resumes `sess-1` but answers with `sess-2`. The arguments must therefore show the
  // old id, while the report and the record show the new one, ready for a third run.
  const ProcessResult second = run_session(claude_reply("sess-2"));
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(session_of(second)["phase"], "continue");
  EXPECT_EQ(session_of(second)["token"], "sess-2");
  EXPECT_NE(argv_lines().find("--resume\nsess-1\n"), std::string::npos) << argv_lines();
  EXPECT_EQ(stored()["token"], "sess-2");
  // An unchanged `created` shows that the record was updated and not begun anew.
  EXPECT_EQ(stored()["created"], record["created"]);
  EXPECT_TRUE(nothing_left());
}

// The store names a record after the name's slug, and its temporary
// sibling adds 24 bytes to the record's name: 226 bytes of slug is the most
// a 255-byte file name holds.
TEST_F(RunSession, ANameTooLongForAFileNameIsRefusedBeforeTheRun) {
  // Takes the name as a parameter, which run_session() fixes, and gives the mock a log file whose
  // absence later shows that no harness started.
  const auto run_named = [this](const std::string& name) {
    return run({"run", "--format", "json", "--harness", "claude-code", "--mock-harness",
                "claude-code", "--session", name, "--prompt", "hi"},
               {{"MOCK_STDOUT", claude_reply("sess-1")}, {"MOCK_LOG_FILE", path("log")}});
  };
  // Exactly at the limit: 226 bytes and `.json` make 231, and the 24 of the temporary sibling
  // bring it to 255.
  const std::string longest(226, 'a');
  const ProcessResult stored_run = run_named(longest);
  EXPECT_EQ(stored_run.err, "");
  EXPECT_EQ(session_of(stored_run)["token"], "sess-1");
  EXPECT_TRUE(fs::is_regular_file(sessions() + "/" + project_slug_of(path("work")) + "/" + longest +
                                  ".json"));

  // The accepted run may have left a log. Without this removal the check at the end could not tell
  // which run wrote it.
  fs::remove(path("log"));
  // `Fix ` adds four bytes, so the slug has 230. The message quotes the name as it was typed but
  // counts the bytes of the slug.
  const ProcessResult refused = run_named("Fix " + longest);
  EXPECT_EQ(refused.exit_code, 2) << describe(refused);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "tallyforge: session name `Fix " + longest +
                             "` is too long for a file name: the session store names its file "
                             "after the name's slug, which is 230 bytes here, past the 226 bytes "
                             "a slug may have (use a shorter --session name)\n");
  EXPECT_FALSE(read_text(path("log")));
  EXPECT_TRUE(nothing_left());
}

// The stored token stays and the next run resumes it, so the session can be
// continued and nothing is said about it.
TEST_F(RunSession, TurnWithoutSessionIdLeavesTheStoreUnchanged) {
  run_session(claude_reply("sess-1"));
  // Asserted to exist, since two missing files would also compare equal at the end.
  const std::optional<std::string> before = read_text(store_file());
  ASSERT_TRUE(before);
  const ProcessResult again = run_session(k_no_id_reply);
  EXPECT_EQ(again.err, "");
  const nlohmann::json session = session_of(again);
  EXPECT_EQ(session["phase"], "continue");
  EXPECT_EQ(session["token"], "sess-1");
  // Compares the whole text and not just the token, so a rewrite that changed only `updated` would
  // fail too.
  EXPECT_EQ(read_text(store_file()), before);
}

TEST_F(RunSession, StaleOrDashedRecordsAreNotResumed) {
  struct Row {
    std::string name;
    std::string record;
  };
  // The first two records are arrays, with the fields by position: version, name, project,
  // harness, token, created, updated. The last is an object that lacks only its token. Each has a
  // single defect, so a row fails for the reason in its name.
  const std::string project = path("work");
  const std::vector<Row> rows = {
      {"an older format",
       R"(["0.1","review",")" + project + R"(","claude-code","sess-0","c","u"])"},
      {"a token that reads as an option",
       R"(["0.2","review",")" + project + R"(","claude-code","--x","c","u"])"},
      {"no token", R"({"schema_version":"0.2","name":"review","project":")" + project +
                       R"(","harness":"claude-code","created":"c","updated":"u"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // In the first row no run has made the project directory yet, and the record is planted before
    // the run.
    fs::create_directories(fs::path(store_file()).parent_path());
    write_text(store_file(), row.record);
    const ProcessResult result = run_session(claude_reply("sess-1"));
    EXPECT_EQ(session_of(result)["phase"], "create");
    EXPECT_EQ(argv_lines().find("--resume"), std::string::npos) << argv_lines();
    // A lookup by key works on an object, so this also shows that a planted array was replaced by
    // a record in the current form.
    EXPECT_EQ(stored()["schema_version"], "0.2");
    EXPECT_EQ(stored()["token"], "sess-1");
  }
}

TEST_F(RunSession, DryRunReportsTheBindingAndWritesNothing) {
  // A real run first, so that the dry run has a conversation to continue and a file it could
  // wrongly change.
  run_session(claude_reply("sess-1"));
  const std::optional<std::string> before = read_text(store_file());
  const ProcessResult dry = run_session(k_no_id_reply, {"--print-command"});
  EXPECT_EQ(dry.err, "");
  const nlohmann::json report = report_of(dry);
  EXPECT_EQ(report["session"]["phase"], "continue");
  EXPECT_EQ(report["session"]["token"], "sess-1");
  // dump() without an indent puts no spaces between elements, so the search below proves that the
  // id directly follows `--resume` as a separate argument.
  const std::string command = report["results"][0]["command"].dump();
  EXPECT_NE(command.find(R"("--resume","sess-1")"), std::string::npos) << command;
  EXPECT_EQ(read_text(store_file()), before);
}

TEST_F(RunSession, StoreDirectoryChoices) {
  // `--session-dir` is used as given, relative to where the run starts.
  const ProcessResult given = run_session(claude_reply("s"), {"--session-dir", "mine"});
  // The run starts in `work`, so `mine` resolves to `work/mine`. The project's slug is still added
  // below a directory the user chose.
  EXPECT_EQ(session_of(given)["store_file"],
            path("work/mine/" + project_slug_of(path("work")) + "/review.json"));
  // A relative XDG_STATE_HOME is ignored in favour of HOME's state directory.
  const ProcessResult relative =
      run({"run", "--format", "json", "--harness", "claude-code", "--mock-harness", "claude-code",
           "--session", "review", "--prompt", "hi"},
          {{"MOCK_STDOUT", claude_reply("s")}, {"XDG_STATE_HOME", "rel"}});
  EXPECT_EQ(session_of(relative)["store_file"],
            path("home/.local/state/tallyforge/sessions/" + project_slug_of(path("work")) +
                 "/review.json"));
  // `--cwd /..` names the root directory, whose slug stays inside the store.
  const ProcessResult root = run_session(claude_reply("s"), {"--cwd", "/.."});
  // A slug of `..` taken literally would lead out of the store, to `state/tallyforge/review.json`.
  // The expected directory is `project`, directly under sessions().
  EXPECT_EQ(session_of(root)["store_file"], sessions() + "/project/review.json");
  EXPECT_TRUE(fs::exists(sessions() + "/project/review.json"));
}

TEST_F(RunSession, RefusalsStartNothing) {
  fs::create_directories(fs::path(store_file()).parent_path());
  // Binds `review` to `codex:work`, for the first row only; the other rows use the name `s`, which
  // has no record, so this one cannot cause their refusal.
  write_text(store_file(),
             R"(["0.2","review",")" + path("work") + R"(","codex:work","t","c","u"])");
  // `error` is the bare message. The loop adds the program's prefix and the newline, and compares
  // the whole of stderr.
  struct Row {
    std::string name;
    Args args;
    Env env;
    std::string error;
  };
  const std::string supported = "claude-code, codex, opencode, qwen, cursor";
  const std::vector<Row> rows = {
      {"a record of another identity",
       {"--harness", "codex", "--session", "review"},
       {},
       "session `review` was created on harness `codex:work`, so it cannot be continued on "
       "`codex` (a named session is bound to one harness; use a different --session name)"},
      {"a batch",
       {"--harness", "codex", "--session", "s", "--prompt", "again"},
       {},
       "--session cannot be combined with a batch run (more than one prompt): a named session "
       "is one continued conversation, not a fan-out"},
      {"two harnesses in parallel",
       {"--harness", "codex", "--harness", "qwen", "--run-mode", "parallel", "--session", "s"},
       {},
       "--session needs exactly one harness in the parallel run mode (a named session belongs "
       "to one harness), but 2 were selected: codex, qwen. Use --run-mode fallback to bind a "
       "named session to a priority chain (it anchors to the first session-capable harness)."},
      {"a chain without a session id",
       {"--harness", "goose", "--harness", "crush", "--session", "s"},
       {},
       "harness `goose, crush` does not support --session: it exposes no session id "
       "headlessly, so a named handle cannot be mapped to it. supported: " +
           supported},
      {"a format without the session id",
       {"--harness", "codex", "--session", "s", "--output-format", "text"},
       {},
       "harness `codex` cannot capture --session under explicitly selected output format "
       "`text`: its session id is emitted only in json, stream-json. Remove "
       "--output-format/config `output_format` to let tallyforge select a session-bearing "
       "format"},
      {"no state directory",
       {"--harness", "codex", "--session", "s"},
       {{"HOME", ""}, {"XDG_STATE_HOME", std::nullopt}},
       "cannot resolve a session store directory (no --session-dir and no platform state dir): "
       "set --session-dir <DIR>"},
      {"a session directory that is not UTF-8",
       {"--harness", "codex", "--session", "s", "--session-dir", "a\xff"},
       {},
       "--session-dir `a\xef\xbf\xbd` is not valid UTF-8, so it cannot address a session "
       "store"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row already gets one prompt here, which is why a single further `--prompt` makes the
    // batch row a batch of two.
    Args args = {"run", "--prompt", "hi"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    Env env = row.env;
    // One log serves all rows and is checked once after the loop: a harness started by any of them
    // would leave it behind.
    env.emplace_back("MOCK_LOG_FILE", path("log"));
    const ProcessResult result = run(args, env);
    EXPECT_EQ(result.exit_code, 2) << describe(result);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "tallyforge: " + row.error + "\n");
  }
  EXPECT_FALSE(read_text(path("log")));
  // The byte 0xff is never valid in UTF-8. The message shows the replacement character for it, and
  // no directory with the raw byte may appear in `work`.
  EXPECT_FALSE(fs::exists(path("work/a\xff")));
  EXPECT_EQ(stored()[3], "codex:work");  // the refused runs left the record alone
}

// A store another user could have prepared: its directories are refused,
// naming the one at fault, before anything in them is read; a session file
// that is no regular file of the user's is not resumed, with a warning, and
// is kept aside (never written through) for the run's own record. The planted
// token never reaches the harness, and nothing waits on a planted FIFO.
TEST_F(RunSession, PlantedStoreIsRefusedOrNotResumed) {
  // Giving a file to another user takes root, so the rows that do so are skipped for an ordinary
  // user.
  const bool root = ::geteuid() == 0;
  const std::string state_root = path("state/tallyforge");
  const std::string project = fs::path(store_file()).parent_path().string();
  const std::string outside = path("outside.json");
  const std::string planted = R"({"schema_version":"0.2","name":"review","project":")" +
                              path("work") +
                              R"(","harness":"claude-code","token":"planted-token",)"
                              R"("created":"c","updated":"u"})";
  const auto wide = [](const std::string& dir) { fs::permissions(dir, fs::perms::all); };
  // lchown() changes the name itself and would not follow a link. The uid is the one quoted in the
  // expected refusals.
  const auto foreign = [](const std::string& name) {
    ASSERT_EQ(::lchown(name.c_str(), 65534, 65534), 0);
  };
  const auto refusal = [&](const std::string& dir, const std::string& reason) {
    return "tallyforge: could not access the session store under `" + sessions() +
           "`: refusing the state directory " + dir + ": " + reason + "\n";
  };
  // The fix settles the whole state tree.
  const auto open_to_writes = [&](const std::string& dir) {
    // For the state root the text reads "fix it with `chmod ...`"; for a directory below it, "fix
    // it and the rest of" the state root "with" the same command. The mode 0777 is what `wide`
    // sets.
    return "group or others may write to it (mode 0777); fix it " +
           (dir == state_root ? "" : "and the rest of " + state_root + " ") +
           "with `chmod -R go-w " + state_root + "`";
  };
  // The text can name uid 0 outright, because the rows that use it run only as root.
  const std::string nobodys = "it belongs to uid 65534, not to this user (uid 0)";
  // Planted in this user's own state home: theirs to move away.
  const std::string way_out = "; move it away";
  // Shared by the rows where the directories are fine and only the session file is not. Such a run
  // goes on, so this text also tells the two kinds of outcome apart in the loop.
  const std::string not_read =
      "tallyforge: warning: session store `" + store_file() +
      "` was not read: it is not a regular file of this user's with a single link, or it is too "
      "large; `--session review` starts a new conversation and the file is kept as `" +
      store_file() + ".damaged`\n";
  struct Row {
    std::string name;
    std::function<void()> plant;
    std::string err;  // a refusal (exit 2), or the warning of a run that goes on
    bool needs_root = false;
  };
  const std::vector<Row> rows = {
      {"a state root others may write to", [&] { wide(state_root); },
       refusal(state_root, open_to_writes(state_root))},
      {"sessions/ others may write to", [&] { wide(sessions()); },
       refusal(sessions(), open_to_writes(sessions()))},
      {"a project directory others may write to", [&] { wide(project); },
       refusal(project, open_to_writes(project))},
      {"the session file links to an outside file",
       [&] {
         // The name must be free first: creating a link or a FIFO fails where a file already
         // stands.
         fs::remove(store_file());
         fs::create_symlink(outside, store_file());
       },
       not_read},
      {"the session file is a hard link to an outside file",
       [&] {
         // The file is then a regular one of this user's with a well-formed record in it; what
         // gives it away is its link count of two.
         fs::remove(store_file());
         fs::create_hard_link(outside, store_file());
       },
       not_read},
      {"the session file is a FIFO",
       [&] {
         // A plain open of a FIFO for reading waits until a writer comes, and none does here, so a
         // run that opened it that way would hang.
         fs::remove(store_file());
         ASSERT_EQ(::mkfifo(store_file().c_str(), 0600), 0);
       },
       not_read},
      {"a state root of another user", [&] { foreign(state_root); },
       refusal(state_root, nobodys + way_out), true},
      {"sessions/ of another user", [&] { foreign(sessions()); }, refusal(sessions(), nobodys),
       true},
      {"a project directory of another user", [&] { foreign(project); }, refusal(project, nobodys),
       true},
      {"a session file of another user", [&] { foreign(store_file()); }, not_read, true},
  };
  for (const Row& row : rows) {
    if (row.needs_root && !root) continue;
    SCOPED_TRACE(row.name);
    // Removes the whole state root, so that no mode, owner or `.damaged` file from one row reaches
    // the next. The tree is then rebuilt sound, and `plant` spoils one thing in it.
    fs::remove_all(state_root);
    fs::remove(path("argv"));
    fs::create_directories(project);
    write_text(store_file(), planted);
    write_text(outside, planted);
    // Set explicitly, so the mode compared after the run does not depend on the umask.
    fs::permissions(outside, static_cast<fs::perms>(0644));
    row.plant();

    const ProcessResult result = run_process(
        spec({"run", "--format", "json", "--harness", "claude-code", "--mock-harness",
              "claude-code", "--session", "review", "--prompt", "hi"},
             {{"MOCK_STDOUT", claude_reply("sess-new")}, {"MOCK_ARGV_FILE", path("argv")}}));
    // Comes before the other checks, since a run stuck on the FIFO would show up here as a
    // timeout.
    ASSERT_FALSE(result.timed_out) << describe(result);
    EXPECT_EQ(result.err, row.err);
    EXPECT_EQ(argv_lines().find("planted-token"), std::string::npos) << argv_lines();
    // Content and mode together show that the run neither wrote through a link nor changed the
    // permissions of the file behind it.
    EXPECT_EQ(read_text(outside), planted);
    EXPECT_EQ(own_mode(outside), 0644U);
    if (row.err != not_read) {
      EXPECT_EQ(result.exit_code, 2) << describe(result);
      EXPECT_EQ(result.out, "");
      EXPECT_FALSE(fs::exists(path("argv"))) << "a harness started";
    } else {
      EXPECT_EQ(session_of(result)["phase"], "create");
      // symlink_status() looks at the name itself, not at a link's target. It is asserted before
      // stored() opens the file, which would follow a link left in place or wait on a FIFO.
      ASSERT_EQ(fs::symlink_status(store_file()).type(), fs::file_type::regular);
      EXPECT_EQ(stored()["token"], "sess-new");
      // What stood there is kept aside as it was, a link still a link.
      EXPECT_TRUE(fs::exists(fs::symlink_status(store_file() + ".damaged")));
    }
  }
  EXPECT_TRUE(nothing_left());
}

// A session file that holds no record (cut short, overwritten) or another
// project's record is not resumed: the run says so naming the file, starts
// a new conversation and keeps the file aside, its token intact, rather
// than replace it; a later one replaces what was kept aside before.
TEST_F(RunSession, AnUnusableRecordIsWarnedAboutAndKeptAside) {
  // A valid record, from which most rows are made by one change each; its token must not reach the
  // harness.
  const std::string record = R"({"schema_version":"0.2","name":"review","project":")" +
                             path("work") +
                             R"(","harness":"claude-code","token":"TOKEN-OF-A",)"
                             R"("created":"c","updated":"u"})";
  const std::string other_project =
      R"({"schema_version":"0.2","name":"review","project":"/elsewhere/a",)"
      R"("harness":"claude-code","token":"TOKEN-OF-A","created":"c","updated":"u"})";
  // Each row finds a file kept aside before, which stays: the new one is
  // kept under the next free number.
  const auto warning = [&](const std::string& why, const std::string& suffix) {
    // `suffix` is the first choice for the kept file, but each row occupies it beforehand, so the
    // name ends in `.damaged.1` or `.other-project.1`.
    return "tallyforge: warning: session store `" + store_file() + "` " + why +
           "; `--session review` starts a new conversation and the file is kept as `" +
           store_file() + suffix + ".1`\n";
  };
  const std::string no_record =
      warning("was not read: it holds no session record (it is damaged or cut short)", ".damaged");
  struct Row {
    std::string name;
    std::string content;
    std::string err;
    std::string suffix;
  };
  // The NUL goes in after 20 bytes, between the `0` and the `.2` of the version. The capped row
  // adds 71680 spaces, which JSON permits after a value, so the size alone rules that record out.
  const std::vector<Row> rows = {
      {"cut short", record.substr(0, record.size() / 2), no_record, ".damaged"},
      {"not json", "not json", no_record, ".damaged"},
      {"a NUL inside", record.substr(0, 20) + std::string(1, '\0') + record.substr(20), no_record,
       ".damaged"},
      {"empty", "", no_record, ".damaged"},
      {"past the record cap", record + std::string(70 * 1024, ' '),
       warning("was not read: it is not a regular file of this user's with a single link, or it "
               "is too large",
               ".damaged"),
       ".damaged"},
      {"another project's record", other_project,
       warning("was not resumed: its record belongs to another project", ".other-project"),
       ".other-project"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(sessions());
    fs::remove(path("argv"));
    // A normal run builds the directories and a good record, so the content written over it below
    // is the only thing wrong with the store.
    run_session(claude_reply("sess-0"));
    write_text(store_file() + row.suffix, "an older file kept aside");
    write_text(store_file(), row.content);

    const ProcessResult result = run_session(claude_reply("sess-new"));
    EXPECT_EQ(result.err, row.err);
    EXPECT_EQ(session_of(result)["phase"], "create");
    EXPECT_EQ(argv_lines().find("--resume"), std::string::npos) << argv_lines();
    EXPECT_EQ(stored()["token"], "sess-new");
    // Compared byte for byte, with the NUL and the trailing spaces, so the file must have been
    // kept whole and not rewritten.
    EXPECT_EQ(read_text(store_file() + row.suffix + ".1"), row.content);
    EXPECT_EQ(read_text(store_file() + row.suffix), "an older file kept aside");
  }
  EXPECT_TRUE(nothing_left());
}

// The user moved a project's sessions to another disk and left a link in
// the store: the run follows it, resumes the conversation stored there and
// writes there, and the link stays.
TEST_F(RunSession, TheUsersLinkToAMovedProjectDirectoryIsFollowed) {
  run_session(claude_reply("sess-1"));
  const fs::path project = fs::path(store_file()).parent_path();
  const std::string moved = path("disk/project");
  fs::create_directories(path("disk"));
  // A rename works only within one file system, so `disk` stands for the other disk inside the
  // test's own directory. It also frees the old name for the link.
  fs::rename(project, moved);
  fs::create_directory_symlink(moved, project);

  const ProcessResult again = run_session(claude_reply("sess-2"));
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(session_of(again)["phase"], "continue");
  EXPECT_NE(argv_lines().find("--resume\nsess-1\n"), std::string::npos) << argv_lines();
  // A run that replaced the link with a fresh directory would pass the checks above but split the
  // project's sessions between two places.
  EXPECT_TRUE(fs::is_symlink(project));
  // Read through the new location and not through the link, which shows that the record was
  // written there.
  EXPECT_NE(read_text(moved + "/review.json").value_or("").find("\"sess-2\""), std::string::npos);
  EXPECT_TRUE(nothing_left());
}

TEST_F(RunSession, ConcurrentWritersLeaveOneWholeRecord) {
  constexpr int k_writers = 20;
  std::vector<Process> processes;
  // Room for all of them up front, so that adding one never moves a Process that is already
  // running.
  processes.reserve(k_writers);
  for (int i = 0; i < k_writers; ++i) {
    // All are started before the first is waited for, so that their writes can overlap. Each has
    // its own id, and none gets an argv file, which they would share.
    processes.emplace_back(
        spec({"run", "--format", "json", "--harness", "claude-code", "--mock-harness",
              "claude-code", "--session", "review", "--prompt", "hi"},
             {{"MOCK_STDOUT", claude_reply("sess-" + std::to_string(i))}}));
  }
  for (Process& process : processes) {
    const ProcessResult result = process.finish();
    EXPECT_EQ(result.exit_code, 0) << describe(result);
  }
  const nlohmann::json record = stored();
  // Two writes mixed into one file would not parse, and stored() would then return no object.
  // Which writer comes last is open, so only the start of the token is checked.
  ASSERT_TRUE(record.is_object()) << read_text(store_file()).value_or("");
  EXPECT_TRUE(record["token"].get<std::string>().starts_with("sess-"));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(fs::path(store_file()).parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  // The exact list rules out a temporary sibling left by a writer, and a `.damaged` copy made by a
  // run that had met a half-written record.
  EXPECT_EQ(names, std::vector<std::string>{"review.json"});
  EXPECT_TRUE(nothing_left());
}

}  // namespace
}  // namespace tallyforge::e2e
