// `gate`, `mock` and the one-shot hooks of `run --mock-rules` / `--spy-file`,
// driven as a harness drives them: one hook event on standard input, the
// verdict on standard output, the spy log on disk.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "tests/e2e/run_fixture.hpp"

namespace tallyforge::e2e {
namespace {

namespace fs = std::filesystem;

// Each test starts the tallyforge binary through the fixture's `run` or `spec` helpers, feeds one
// hook event on standard input and compares exit code, output and spy log byte for byte. Rules
// files sit beside the working directory `work` and are named as `../r.json`, so they stay outside
// the snapshots `tree` takes of it. The first tests cover `gate` and `mock` as single calls, the
// middle ones refusals and parallel writers, and the last two `run` with a one-shot hook, where a
// snapshot before and after shows that nothing stays behind.
const std::string k_ids = "claude-code, codex, opencode, goose, qwen, crush, copilot, cursor";
const std::string k_bash_rm = R"({"tool_name":"Bash","tool_input":{"command":"rm -rf x"}})";

// Adds a snapshot of the working directory to the run fixture. Two snapshots compare equal only
// when the same paths exist with the same bytes; modes and times are not part of it.
class MockHooks : public RunTest {
 protected:
  // Every file under the working directory with its bytes.
  std::map<std::string, std::string> tree() const {
    // Keyed by path, so the order in which the iterator visits entries cannot affect a comparison.
    // Directories get a marker value, which makes a newly created empty directory show up as a
    // difference too.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(path("work"))) {
      files[entry.path().string()] =
          entry.is_regular_file() ? read_text(entry.path().string()).value_or("?") : "<dir>";
    }
    return files;
  }
};

// Returns 0 when the file cannot be examined, so a missing spy log fails the comparison with 0600
// instead of going unnoticed.
unsigned mode_of(const std::string& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return 0;
  // The mask drops the file type bits of `st_mode` and keeps the permissions plus setuid, setgid
  // and sticky: a regular file with 0100600 yields 0600.
  return info.st_mode & 07777U;
}

TEST_F(MockHooks, GateDeniesOnTheRawText) {
  // A denial still exits with 0, because the verdict travels in the JSON on standard output. Exit
  // code 2 is for a refused command line, as with the unknown id below.
  ProcessResult denied = run({"gate", "claude-code", "--deny-if-contains", "rm"}, {}, k_bash_rm);
  EXPECT_EQ(denied.exit_code, 0) << describe(denied);
  EXPECT_EQ(denied.out,
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
            R"("permissionDecisionReason":"blocked by tallyforge gate"}})"
            "\n");
  // `Ba` occurs only in the tool name `Bash`, not in the command, which shows that the search
  // covers the event's whole text. The same denial takes another JSON shape for goose.
  ProcessResult reason =
      run({"gate", "goose", "--deny-if-contains", "Ba", "--reason", "no"}, {}, k_bash_rm);
  EXPECT_EQ(reason.out, "{\"decision\":\"block\",\"reason\":\"no\"}\n");
  // Allowing is silence: with no text to look for, or with one the event lacks such as `curl`,
  // nothing may appear on either stream.
  for (const Args& quiet : {Args{"gate", "codex"}, Args{"gate", "codex", "--deny-if-contains", ""},
                            Args{"gate", "codex", "--deny-if-contains", "curl"}}) {
    ProcessResult allowed = run(quiet, {}, k_bash_rm);
    EXPECT_EQ(allowed.exit_code, 0) << describe(allowed);
    EXPECT_EQ(allowed.out, "");
    EXPECT_EQ(allowed.err, "");
  }
  ProcessResult variant = run({"gate", "codex:work"}, {}, k_bash_rm);
  EXPECT_EQ(variant.exit_code, 2);
  EXPECT_EQ(variant.out, "");
  EXPECT_EQ(variant.err, "tallyforge: unknown harness id `codex:work`. valid ids: " + k_ids + "\n");
}

TEST_F(MockHooks, MockAnswersInTheHarnessDialectAndSpies) {
  // The position of a rule counts from 0 and returns as `rule` in the spy log: stub 0, deny 1,
  // rewrite 2. The first rule says `bash` while the event says `Bash`, so its match must ignore
  // case.
  write_text(path("r.json"), R"({"rules":[
    {"match":{"tool":"bash","input":{"command":{"regex":"^rm "}}},"action":{"stub":{"output":"it's gone","exit_code":3}}},
    {"match":{"event_contains":"Read"},"action":{"deny":{"message":"no reading"}}},
    {"match":{"tool":"Edit"},"action":{"rewrite":{"input":{"path":"/dev/null"}}}}]})");
  const std::string spy = path("s.jsonl");
  // A stub is delivered as an allowed call whose command is replaced by one that prints the output
  // and exits with 3; the responder itself exits with 0. The apostrophe in `it's gone` has to
  // survive shell quoting, so the quoted string is closed, an escaped quote added and the string
  // reopened: `'it'\''s gone'`.
  ProcessResult stub =
      run({"mock", "crush", "--rules", "../r.json", "--spy-file", spy}, {}, k_bash_rm);
  EXPECT_EQ(stub.exit_code, 0) << describe(stub);
  EXPECT_EQ(stub.out,
            R"({"decision":"allow","reason":"stubbed by tallyforge mock","updated_input":)"
            R"({"command":"printf '%s\\n' 'it'\\''s gone'; exit 3"},"version":1})"
            "\n");
  // Without `--spy-file` the log path comes from the environment variable, so this record lands in
  // the same file as the previous one.
  ProcessResult deny = run({"mock", "crush", "--rules", "../r.json"},
                           {{"TALLYFORGE_SPY_FILE", spy}}, R"({"tool":"Read"})");
  EXPECT_EQ(deny.out, "{\"decision\":\"deny\",\"reason\":\"no reading\"}\n");
  // With both given, the flag wins over the variable; the check further down that `elsewhere` does
  // not exist depends on this call.
  ProcessResult rewrite = run({"mock", "claude-code", "--rules", "../r.json", "--spy-file", spy},
                              {{"TALLYFORGE_SPY_FILE", path("elsewhere")}},
                              R"({"tool_name":"Edit","tool_input":{"path":"/etc/x"}})");
  EXPECT_EQ(rewrite.out,
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow",)"
            R"("permissionDecisionReason":"input rewritten by tallyforge mock",)"
            R"("updatedInput":{"path":"/dev/null"}}})"
            "\n");
  // With no rules, and an event that is not JSON, the call is allowed silently and the text is
  // logged as a JSON string with a null rule.
  ProcessResult allow = run({"mock", "crush", "--spy-file", spy}, {}, "not json");
  EXPECT_EQ(allow.out, "");
  // The four calls append in order, one line each. A JSON event is logged with its keys sorted, so
  // `tool_input` precedes `tool_name` although the harness sent them the other way round. The
  // rewrite record holds the input as received, `/etc/x`, not the replacement.
  EXPECT_EQ(read_text(spy).value_or(""),
            "{\"harness\":\"crush\",\"event\":{\"tool_input\":{\"command\":\"rm -rf x\"},"
            "\"tool_name\":\"Bash\"},\"action\":\"stub\",\"rule\":0}\n"
            "{\"harness\":\"crush\",\"event\":{\"tool\":\"Read\"},\"action\":\"deny\",\"rule\":1}\n"
            "{\"harness\":\"claude-code\",\"event\":{\"tool_input\":{\"path\":\"/etc/x\"},"
            "\"tool_name\":\"Edit\"},\"action\":\"rewrite\",\"rule\":2}\n"
            "{\"harness\":\"crush\",\"event\":\"not json\",\"action\":\"allow\",\"rule\":null}\n");
  EXPECT_EQ(mode_of(spy), 0600U);
  EXPECT_FALSE(fs::exists(path("elsewhere")));

  // A spy log that cannot be written is a warning; the verdict still goes out.
  ProcessResult unwritable =
      run({"mock", "crush", "--rules", "../r.json", "--spy-file", path("no/such/s.jsonl")}, {},
          R"({"tool":"Read"})");
  EXPECT_EQ(unwritable.exit_code, 0);
  EXPECT_EQ(unwritable.out, "{\"decision\":\"deny\",\"reason\":\"no reading\"}\n");
  EXPECT_EQ(unwritable.err, "tallyforge: warning: could not write spy log `" +
                                path("no/such/s.jsonl") +
                                "`: No such file or directory (os error 2)\n");
}

// A NUL byte does not end the event: the text is no JSON, so rules on the
// tool see no tool, and the spy log keeps the text whole.
TEST_F(MockHooks, AnEventWithANulByteIsNotReadAsTheJsonBeforeIt) {
  write_text(path("r.json"),
             R"({"rules":[{"match":{"tool":"Read"},"action":{"deny":{"message":"no reading"}}}]})");
  const std::string spy = path("s.jsonl");
  // The NUL is added as a separate character because a C string converted to `std::string` ends at
  // its first NUL, which would drop the second object.
  const std::string event =
      std::string(R"({"tool_name":"Read"})") + '\0' + R"({"tool_name":"Bash"})";
  ProcessResult result =
      run({"mock", "claude-code", "--rules", "../r.json", "--spy-file", spy}, {}, event);
  EXPECT_EQ(result.exit_code, 0) << describe(result);
  // Had reading stopped at the NUL, the event would be a plain `Read` call and the rule would have
  // answered with a denial.
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read_text(spy).value_or(""),
            R"({"harness":"claude-code","event":"{\"tool_name\":\"Read\"}\u0000{\"tool_name\":)"
            R"(\"Bash\"}","action":"allow","rule":null})"
            "\n");
}

TEST_F(MockHooks, RefusalsComeBeforeTheEventIsRead) {
  // The rule object lacks `action`, which is noticed at its closing brace, the 22nd character;
  // that is the column the error must report.
  write_text(path("bad.json"), "{\"rules\":[{\"match\":{}}]}");
  // Goose is refused for the second rule's stub even though a deny for the same tool comes first:
  // the ruleset is judged as a whole, before an event could select a rule.
  write_text(path("stub.json"), R"({"rules":[{"match":{"tool":"a"},"action":{"deny":["m"]}},)"
                                R"({"match":{"tool":"a"},"action":{"stub":{"output":"o"}}}]})");
  // One FIFO plays two parts: standard input for each row, and the rules file of the last row,
  // which must be rejected by its type because reading it would block.
  const std::string fifo = path("never-written");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Row {
    Args args;
    std::string error;
  };
  const std::vector<Row> rows = {
      {{"mock", "crush", "--rules", path("bad.json")},
       "invalid mock rules file `" + path("bad.json") +
           "`: missing field `action` at line 1 column 22"},
      {{"mock", "crush", "--rules", path("none.json")},
       "could not read mock rules file `" + path("none.json") +
           "`: No such file or directory (os error 2)"},
      {{"mock", "goose", "--rules", path("stub.json")},
       "harness `goose` cannot express the mock action `stub`, so `tallyforge mock goose` refuses "
       "this ruleset (see `mock_rewrite`/`supports_mock_deny` in `tallyforge list`)"},
      {{"mock", "Crush"}, "unknown harness id `Crush`. valid ids: " + k_ids},
      {{"mock", "crush", "--rules", fifo},
       "could not read mock rules file `" + fifo + "`: not a regular file (a FIFO)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    // Standard input is a FIFO this process also holds open for writing, so a
    // read would never end: a refusal that comes first ends the process.
    std::string line = "exec '" + std::string(TALLYFORGE_BINARY) + "'";
    // Single quotes suffice since no argument here contains one. The `exec` in front makes the
    // shell become the binary, so the exit code and a timeout concern tallyforge itself.
    for (const std::string& arg : row.args) line += " '" + arg + "'";
    ProcessSpec blocked = spec({}, {});
    // `<>` opens the FIFO for reading and writing at once. A plain `<` would leave the shell
    // waiting for a writer before the binary even started.
    blocked.argv = {"/bin/sh", "-c", line + " <> '" + fifo + "'"};
    ProcessResult result = run_process(blocked);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 2) << describe(result);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "tallyforge: " + row.error + "\n");
  }
}

TEST_F(MockHooks, ParallelRespondersWriteWholeLines) {
  const std::string spy = path("s.jsonl");
  // The long command makes each record more than 3000 bytes, so a record written in pieces has
  // room to be interleaved with another.
  const std::string event =
      R"({"tool_name":"Bash","tool_input":{"command":")" + std::string(3000, 'x') + "\"}}";
  std::vector<std::unique_ptr<Process>> processes;
  for (int i = 0; i < 50; ++i) {
    // All fifty are created before the first `finish`, so that they can overlap; waiting inside
    // this loop would run them one after another.
    processes.push_back(
        std::make_unique<Process>(spec({"mock", "codex", "--spy-file", spy}, {}, event)));
  }
  for (auto& process : processes) EXPECT_EQ(process->finish().exit_code, 0);
  std::istringstream lines(read_text(spy).value_or(""));
  std::string line;
  int count = 0;
  for (; std::getline(lines, line); ++count) {
    // With exceptions turned off, a broken line parses to a discarded value, which is not an
    // object, and the loop goes on to the remaining lines.
    nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    EXPECT_TRUE(record.is_object()) << line.substr(0, 80);
  }
  // Parsing alone would not notice a lost record, so the number of lines has to match the number
  // of processes.
  EXPECT_EQ(count, 50);
}

TEST_F(MockHooks, MockedClaudeRunTakesAPrivateSettingsFileAndLeavesNothing) {
  write_text(path("r.json"), R"({"rules":[{"match":{"tool":"Bash"},"action":{"deny":["no"]}}]})");
  fs::create_directories(path("work/.claude"));
  write_text(path("work/.claude/settings.json"), "{\"keep\": true}\n");
  // Taken after the project's own settings file is written, so the comparison at the end also
  // proves that this file was not edited for the mock.
  const auto before = tree();
  ProcessResult result =
      run({"run", "--format", "json", "--harness", "claude-code", "--mock-harness", "claude-code",
           "--mock-rules", "../r.json", "--spy-file", "s.jsonl", "--prompt", "hi"},
          {{"MOCK_ARGV_FILE", path("argv")}});
  ASSERT_EQ(result.exit_code, 0) << describe(result);
  const nlohmann::json report = report_of(result);
  EXPECT_EQ(
      report["mock_rules"],
      nlohmann::json::parse(R"({"rules":[{"match":{"tool":"Bash"},"action":{"deny":["no"]}}]})"));
  // The relative `s.jsonl` is reported as an absolute path, resolved against the working
  // directory.
  EXPECT_EQ(report["spy_file"], path("work/s.jsonl"));
  const std::string argv = read_text(path("argv")).value_or("");
  const std::size_t flag = argv.find("--settings\n");
  ASSERT_NE(flag, std::string::npos) << argv;
  // The recorded arguments stand one per line. `--settings` and its newline take 11 characters, so
  // the value starts there and runs to the next newline.
  const std::size_t start = flag + 11;
  const std::string settings = argv.substr(start, argv.find('\n', start) - start);
  // {TMPDIR}/tallyforge-mock-claude-code-{pid}-{8 hex digits}.json
  const std::string prefix = tmp() + "/tallyforge-mock-claude-code-";
  ASSERT_TRUE(settings.starts_with(prefix)) << settings;
  const std::string rest = settings.substr(prefix.size());
  const std::size_t dash = rest.find('-');
  ASSERT_NE(dash, std::string::npos) << settings;
  EXPECT_EQ(rest.find_first_not_of("0123456789"), dash) << settings;
  // Eight hex digits follow the dash, so the suffix begins nine places after it: in
  // `412-0a1b2c3d.json` the dash is at 3 and `.json` at 12.
  EXPECT_EQ(rest.substr(dash + 9), ".json") << settings;
  EXPECT_EQ(rest.substr(dash + 1, 8).find_first_not_of("0123456789abcdef"), std::string::npos)
      << settings;
  // The path above was passed to the harness, yet no temporary file may remain once the run has
  // ended.
  EXPECT_EQ(temp_leftovers(), std::vector<std::string>{});
  EXPECT_EQ(tree(), before);
  EXPECT_TRUE(nothing_left());
}

TEST_F(MockHooks, MockedRunRefusalsWriteNothing) {
  // The directory really exists, so the spy path is refused for its `;` and not because its parent
  // is missing.
  fs::create_directories(path("p;touch_pwned"));
  write_text(path("r.json"),
             R"({"rules":[{"match":{"tool":"a"},"action":{"rewrite":{"input":{}}}}]})");
  struct Row {
    Args args;
    std::string error;
  };
  const std::string qwen_reason =
      "its hooks fire only at user scope headlessly (project hooks sit behind folder trust) — "
      "sync a [[hooks]] mock with --global into a redirected HOME instead (see the README)";
  // The last row's path contains a space, which the list of allowed characters excludes, yet the
  // expected error is the failed read: the rules file is read before its path is checked for
  // embedding.
  const std::vector<Row> rows = {
      {{"--harness", "qwen", "--mock-harness", "qwen", "--spy-file", "s.jsonl"},
       "harness `qwen` cannot take a one-shot mock hook (`--mock-rules`/`--spy-file`): " +
           qwen_reason},
      {{"--harness", "copilot", "--mock-harness", "copilot", "--spy-file", "s.jsonl"},
       "harness `copilot` cannot take a one-shot mock hook (`--mock-rules`/`--spy-file`): its "
       "hooks never fire in a headless run (probe-refuted), so no delivery could make the CLI "
       "honor them"},
      {{"--harness", "goose", "--mock-harness", "goose", "--mock-rules", "../r.json"},
       "harness `goose` cannot express the mock action `rewrite`, so `tallyforge mock goose` "
       "refuses this ruleset (see `mock_rewrite`/`supports_mock_deny` in `tallyforge list`)"},
      {{"--harness", "claude-code", "--mock-harness", "claude-code", "--spy-file",
        path("p;touch_pwned/s.jsonl")},
       "cannot embed `" + path("p;touch_pwned/s.jsonl") +
           "` into a hook command: it contains `;`, which a shell would interpret (use a path of "
           "letters, digits and / . _ - + , = : @ %)"},
      {{"--harness", "claude-code", "--mock-harness", "claude-code", "--mock-rules",
        path("a b.json")},
       "could not read mock rules file `" + path("a b.json") +
           "`: No such file or directory (os error 2)"},
  };
  // One snapshot serves every row, so a file left by any of them fails the comparison after the
  // loop.
  const auto before = tree();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    Args args = {"run", "--prompt", "hi"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    ProcessResult result = run(args, {{"MOCK_LOG_FILE", path("log")}});
    EXPECT_EQ(result.exit_code, 2) << describe(result);
    EXPECT_EQ(result.err, "tallyforge: " + row.error + "\n");
    // The log path is handed over through the environment; a file there would mean the harness was
    // launched before the refusal.
    EXPECT_FALSE(read_text(path("log"))) << "a harness started";
  }
  EXPECT_EQ(tree(), before);
  EXPECT_EQ(temp_leftovers(), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(path("p;touch_pwned")));
}

}  // namespace
}  // namespace tallyforge::e2e
