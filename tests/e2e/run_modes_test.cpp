// `run` end to end on the built-in mock harness, one scenario per test: the
// fallback chain, parallel runs, batches, model fan-outs, dry runs, long
// texts, output files, schema and overload retries, streaming and deadlines.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/e2e/run_fixture.hpp"

namespace tallyforge::e2e {
namespace {

using nlohmann::json;

// The codex failure for an overloaded server. The retry test prints it on the first two launches,
// together with a failing exit code.
const std::string k_overloaded =
    R"({"type":"turn.failed","error":{"codexErrorInfo":"serverOverloaded"}})";

// Copies a JSON array into strings in order, so a test can find a flag and look at the element
// after it. An element that is not a string throws, which fails the test.
std::vector<std::string> strings(const json& array) {
  std::vector<std::string> out;
  for (const json& item : array) out.push_back(item.get<std::string>());
  return out;
}

using RunModes = RunTest;

// goose is not mocked and is looked up on PATH, where it is not found; codex is mocked and takes
// over. The run still succeeds with an empty standard error, since the skipped candidate is told
// in the report alone.
TEST_F(RunModes, ChainFallsThroughToTheFirstCandidateThatRuns) {
  const ProcessResult result = run({"run", "--format", "json", "--harness", "goose", "--harness",
                                    "codex", "--mock-harness", "codex", "--prompt", "hi"});
  ASSERT_EQ(result.exit_code, 0) << describe(result);
  EXPECT_EQ(result.err, "");
  const json report = report_of(result);
  ASSERT_EQ(report["results"].size(), 2u);
  EXPECT_EQ(report["results"][0]["status"], "skipped");
  EXPECT_EQ(report["results"][1]["status"], "ok");
  EXPECT_EQ(report["results"][1]["text"], "mock ok");
  const json& fallback = report["fallback"];
  EXPECT_EQ(fallback["ran"], "codex");
  EXPECT_EQ(fallback["stopped_without_work"], false);
  ASSERT_EQ(fallback["fell_through"].size(), 1u);
  EXPECT_EQ(fallback["fell_through"][0]["harness"], "goose");
  EXPECT_EQ(fallback["fell_through"][0]["reason"], "not-installed");
  // The same text appears twice in the report, as the candidate's error and as the reason for the
  // fall-through, and the two must not drift apart.
  EXPECT_EQ(fallback["fell_through"][0]["detail"], report["results"][0]["error"]);
  EXPECT_TRUE(fallback["fell_through"][0]["detail"].get<std::string>().starts_with(
      "`goose` not found on PATH; harness skipped. Install it: "));
}

TEST_F(RunModes, FallThroughReasonsAndTheSummaryOfAChainThatRanOut) {
  // codex refuses as rate limited without doing anything; claude-code's
  // credential directory is missing.
  write_config("[harness.claude-code.variant.work.env_from]\nCLAUDE_CONFIG_DIR = \"WORK_DIR\"\n");
  // Both candidates are mocked with the same rate-limit answer, yet the second must be reported as
  // an auth failure: its missing directory is noticed without using what the harness would have
  // said.
  const ProcessResult result =
      run({"run", "--format", "json", "--harness", "codex", "--harness", "claude-code:work",
           "--mock-harness", "codex", "--mock-harness", "claude-code:work", "--prompt", "hi"},
          {{"MOCK_STDOUT", R"({"is_error":true,"result":"rate limit"})"},
           {"WORK_DIR", path("missing")}});
  EXPECT_EQ(result.exit_code, 1) << describe(result);
  const json report = report_of(result);
  EXPECT_EQ(report["fallback"]["ran"], nullptr);
  ASSERT_EQ(report["fallback"]["fell_through"].size(), 2u);
  EXPECT_EQ(report["fallback"]["fell_through"][0]["reason"], "rate-limit");
  // The chain summary gives the bare harness name, while the results below carry the full id with
  // its variant.
  EXPECT_EQ(report["fallback"]["fell_through"][1]["harness"], "claude-code");
  EXPECT_EQ(report["fallback"]["fell_through"][1]["reason"], "auth");
  EXPECT_EQ(report["results"][1]["harness_id"], "claude-code:work");
  EXPECT_EQ(report["results"][1]["variant"], "work");
  // The reasons are listed in chain order, rate-limit for codex and auth for claude-code.
  EXPECT_EQ(result.err,
            "tallyforge: no selected harness could be run \u2014 all 2 fallback candidate(s) "
            "failed to start (rate-limit, auth); nothing executed\n");
}

TEST_F(RunModes, ParallelRunAndModelFanOut) {
  const ProcessResult result =
      run({"run", "--compact", "--run-mode", "parallel", "--harness", "claude-code", "--harness",
           "codex", "--mock-harness", "claude-code", "--mock-harness", "codex", "--model", "m1",
           "--model", "m2", "--prompt", "hi"});
  ASSERT_EQ(result.exit_code, 0) << describe(result);
  // Compact output is one line of JSON, so its final newline is the only one.
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1);
  const json report = report_of(result);
  EXPECT_EQ(report["fallback"], nullptr);
  EXPECT_EQ(report["models"], json::array({"m1", "m2"}));
  std::vector<std::string> pairs;
  for (const json& r : report["results"]) {
    pairs.push_back(r["harness"].get<std::string>() + "/" + r["model"].get<std::string>());
    EXPECT_EQ(r["status"], "ok");
  }
  // Two harnesses times two models give four results, ordered by harness and then by model as
  // given on the command line, whichever launch ends first.
  EXPECT_EQ(pairs,
            (std::vector<std::string>{"claude-code/m1", "claude-code/m2", "codex/m1", "codex/m2"}));
}

TEST_F(RunModes, OnlyTheMockedHarnessGetsTheMockSwitch) {
  // This script prints its own environment, so the report's stdout shows exactly which variables
  // an unmocked harness was given.
  write_text(path("fake-goose"), "#!/bin/sh\nenv\n");
  std::filesystem::permissions(path("fake-goose"), std::filesystem::perms::owner_all);
  const ProcessResult result =
      run({"run", "--format", "json", "--run-mode", "parallel", "--harness", "codex", "--harness",
           "goose", "--mock-harness", "codex", "--bin", "goose=" + path("fake-goose"), "--env",
           "EXTRA=1", "--prompt", "hi"},
          {{"MOCK_ECHO_ENV", "TALLYFORGE_INTERNAL_MOCK_HARNESS"}});
  ASSERT_EQ(result.exit_code, 0) << describe(result);
  const json report = report_of(result);
  EXPECT_EQ(report["results"][0]["stdout"], "TALLYFORGE_INTERNAL_MOCK_HARNESS=1");
  // The newline put in front lets the search for a variable at the start of a line also match the
  // first line of the output, without matching the name inside some other variable's value.
  const std::string real = "\n" + report["results"][1]["stdout"].get<std::string>();
  EXPECT_EQ(real.find("\nTALLYFORGE_INTERNAL_MOCK_HARNESS="), std::string::npos) << real;
  // Shows that the script really ran and that --env reached it; with an empty output the check
  // before this one would pass for nothing.
  EXPECT_NE(real.find("EXTRA=1\n"), std::string::npos) << real;
}

TEST_F(RunModes, BatchKeepsPromptOrder) {
  // Three prompts with two slots: one prompt has to wait and launches may finish in any order, but
  // the results must follow the command line.
  const ProcessResult result =
      run({"run", "--format", "json", "--harness", "codex", "--mock-harness", "codex",
           "--max-parallel", "2", "--prompt", "one", "--prompt", "two", "--prompt", "three"});
  ASSERT_EQ(result.exit_code, 0) << describe(result);
  const json report = report_of(result);
  // No strategy was asked for, so "speed" is the default one.
  EXPECT_EQ(report["batch"],
            json::parse(R"({"strategy":"speed","prompt_count":3,"forked":false})"));
  std::vector<std::string> prompts;
  for (const json& r : report["results"]) prompts.push_back(r["prompt"].get<std::string>());
  EXPECT_EQ(prompts, (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(RunModes, MinTokensBatchWarmsUpAndForks) {
  // The mock's answer carries a session id. The first prompt runs as an ordinary call, and the
  // second has to resume the session id that call returned, which forces the two to run one after
  // the other.
  const ProcessResult result =
      run({"run", "--format", "json", "--harness", "claude-code", "--mock-harness", "claude-code",
           "--batch-strategy", "min-tokens", "--prompt", "one", "--prompt", "two"},
          {{"MOCK_STDOUT", R"({"type":"result","result":"ok","session_id":"warm-session"})"}});
  ASSERT_EQ(result.exit_code, 0) << describe(result);
  const json report = report_of(result);
  EXPECT_EQ(report["batch"]["forked"], true);
  const std::vector<std::string> first = strings(report["results"][0]["command"]);
  const std::vector<std::string> fork = strings(report["results"][1]["command"]);
  // The first call has no session to build on yet.
  EXPECT_EQ(std::find(first.begin(), first.end(), "--resume"), first.end());
  const auto resume = std::find(fork.begin(), fork.end(), "--resume");
  // Has to stop the test when the flag is absent, because the next line reads the element after
  // it.
  ASSERT_NE(resume, fork.end());
  EXPECT_EQ(*(resume + 1), "warm-session");
  EXPECT_NE(std::find(fork.begin(), fork.end(), "--fork-session"), fork.end());
}

TEST_F(RunModes, MinTokensWithoutACheapForkOnlyOrdersTheCalls) {
  // codex has no fork that reuses the prompt cache, so the strategy is accepted with a warning and
  // the run still succeeds, but no call is forked.
  const ProcessResult result =
      run({"run", "--format", "json", "--harness", "codex", "--mock-harness", "codex",
           "--batch-strategy", "min-tokens", "--prompt", "one", "--prompt", "two"});
  ASSERT_EQ(result.exit_code, 0) << describe(result);
  EXPECT_EQ(result.err,
            "tallyforge: warning: `--batch-strategy min-tokens` cannot reduce tokens on `codex` "
            "(no cache-reusing fork available); it only orders the calls. Token savings need a "
            "harness whose fork reuses the prompt cache (see `fork_reuses_cache` in `tallyforge "
            "list`).\n");
  EXPECT_EQ(report_of(result)["batch"]["forked"], false);
}

TEST_F(RunModes, PrintCommandRunsNothing) {
  // Neither harness is mocked or found on PATH, and both are still planned: a dry run reports each
  // candidate's command with available set to false instead of skipping it. There is no fallback
  // section because nothing was tried.
  const ProcessResult result = run({"run", "--format", "json", "--print-command", "--harness",
                                    "codex", "--harness", "goose", "--prompt", "hi"},
                                   {{"MOCK_LOG_FILE", path("log")}});
  ASSERT_EQ(result.exit_code, 0) << describe(result);
  const json report = report_of(result);
  EXPECT_EQ(report["dry_run"], true);
  EXPECT_EQ(report["fallback"], nullptr);
  ASSERT_EQ(report["results"].size(), 2u);
  for (const json& r : report["results"]) {
    EXPECT_EQ(r["status"], "planned");
    EXPECT_EQ(r["available"], false);
  }
  const std::vector<std::string> codex = strings(report["results"][0]["command"]);
  EXPECT_EQ(codex.front(), "codex");
  // A dry run shows this fixed text where a real codex launch has the path of the shared catalog
  // file.
  EXPECT_NE(std::find(codex.begin(), codex.end(), "model_catalog_json=\"<shared model catalog>\""),
            codex.end());
  // read_text() gives no value for a file that does not exist, so this checks that no mock harness
  // wrote its log.
  EXPECT_FALSE(read_text(path("log")));
}

// A long prompt goes on standard input; so does any headless OpenCode
// prompt, since `opencode run` quotes an argument holding a space.
TEST_F(RunModes, PromptArrivesOnStandardInput) {
  struct Case {
    std::string harness;
    std::string prompt;
  };
  // The goose prompt is 65,537 characters and goes to standard input for its length. The opencode
  // prompt is short and goes there because of its spaces.
  const Case cases[] = {{"goose", std::string(65536, 'p') + "q"}, {"opencode", "say pong bare"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.harness);
    const ProcessResult result = run({"run", "--format", "json", "--harness", c.harness,
                                      "--mock-harness", c.harness, "--prompt-file", "-"},
                                     {{"MOCK_ECHO_STDIN", "1"}}, c.prompt);
    ASSERT_EQ(result.exit_code, 0) << describe(result);
    // Taken as a copy: the report is a temporary that is gone at the end of this statement, so a
    // reference into it would dangle.
    const json entry = report_of(result)["results"][0];
    EXPECT_EQ(entry["stdout"], c.prompt);
    // Looks for the first eight characters of the prompt, such as "say pong", in each argument.
    // The prompt must not travel on the command line as well, whole or cut short.
    for (const json& arg : entry["command"]) {
      EXPECT_EQ(arg.get<std::string>().find(c.prompt.substr(0, 8)), std::string::npos) << arg;
    }
  }
}

TEST_F(RunModes, LongSystemTextGoesThroughAPrivateFileThatIsRemoved) {
  const std::string system = std::string(70000, 's');
  write_text(path("system.txt"), system);
  // The mock prints the file named after the given flag, so a stdout equal to the system text
  // proves that the file existed with its full content while the harness ran.
  const ProcessResult result =
      run({"run", "--format", "json", "--harness", "claude-code", "--mock-harness", "claude-code",
           "--system-file", path("system.txt"), "--prompt", "hi"},
          {{"MOCK_CAT_ARG_AFTER", "--append-system-prompt-file"}});
  ASSERT_EQ(result.exit_code, 0) << describe(result);
  const json entry = report_of(result)["results"][0];
  EXPECT_EQ(entry["stdout"], system);
  const std::vector<std::string> command = strings(entry["command"]);
  const auto flag = std::find(command.begin(), command.end(), "--append-system-prompt-file");
  ASSERT_NE(flag, command.end());
  const std::string file = std::filesystem::path(*(flag + 1)).filename().string();
  EXPECT_TRUE(file.starts_with("tallyforge-input-claude-code-")) << file;
  EXPECT_TRUE(file.ends_with("-0.txt")) << file;
  // The file lies directly in the run's TMPDIR, which is the directory temp_leftovers() searches
  // below; elsewhere a file left behind would go unnoticed.
  EXPECT_EQ(std::filesystem::path(*(flag + 1)).parent_path(), tmp());
  EXPECT_TRUE(temp_leftovers().empty());
}

TEST_F(RunModes, AnUnwritableTemporaryFileIsNamedInTheError) {
  write_text(path("system.txt"), std::string(70000, 's'));
  // TMPDIR is overridden with a directory that does not exist, so the file for the long system
  // text cannot be made. The run ends with status 2.
  const ProcessResult result =
      run({"run", "--format", "json", "--harness", "claude-code", "--mock-harness", "claude-code",
           "--system-file", path("system.txt"), "--prompt", "hi"},
          {{"TMPDIR", path("missing")}});
  EXPECT_EQ(result.exit_code, 2) << describe(result);
  // The start and the end of the message are compared separately, because the middle of the file
  // name is not known to the test.
  const std::string prefix = "tallyforge: could not write temporary file `" + path("missing") +
                             "/tallyforge-input-claude-code-";
  EXPECT_TRUE(result.err.starts_with(prefix)) << result.err;
  EXPECT_TRUE(result.err.ends_with("-0.txt`: No such file or directory (os error 2)\n"))
      << result.err;
}

TEST_F(RunModes, OutputDirectoryHoldsTheRawStreams) {
  const ProcessResult result =
      run({"run", "--format", "json", "--run-mode", "parallel", "--harness", "codex", "--harness",
           "codex:b", "--mock-harness", "codex", "--mock-harness", "codex:b", "--output-dir",
           path("out/nested"), "--prompt", "hi"},
          {{"MOCK_STDERR", "noise"}});
  // codex:b is not declared, so the selection is refused first; declare it.
  EXPECT_EQ(result.exit_code, 2);
  // An empty section is enough to declare a variant.
  write_config("[harness.codex.variant.b]\n");
  const ProcessResult declared =
      run({"run", "--format", "json", "--run-mode", "parallel", "--harness", "codex", "--harness",
           "codex:b", "--mock-harness", "codex", "--mock-harness", "codex:b", "--output-dir",
           path("out/nested"), "--prompt", "hi"},
          {{"MOCK_STDERR", "noise"}});
  ASSERT_EQ(declared.exit_code, 0) << describe(declared);
  // Both candidates are the harness codex, so a plain codex.stdout would clash. With more than one
  // result the names carry the position in the report: 0 for codex, 1 for codex:b.
  EXPECT_EQ(read_text(path("out/nested/codex-0.stdout")), R"({"result":"mock ok"})");
  EXPECT_EQ(read_text(path("out/nested/codex-1.stderr")), "noise");
}

TEST_F(RunModes, OutputFilesReplaceAPlantedLinkAndStayPrivate) {
  // Someone who can write the output directory points codex.stdout at a file
  // of the user's: the run must replace the link, not write through it.
  std::filesystem::create_directories(path("out"));
  write_text(path("victim"), "the user's own file");
  std::filesystem::create_symlink(path("victim"), path("out/codex.stdout"));
  const ProcessResult result =
      run({"run", "--format", "json", "--harness", "codex", "--mock-harness", "codex",
           "--output-dir", path("out"), "--prompt", "hi"});
  ASSERT_EQ(result.exit_code, 0) << describe(result);
  // Together these checks show that the link itself was replaced: the file it pointed at keeps its
  // text, and the name now belongs to a regular file with the harness's output.
  EXPECT_EQ(read_text(path("victim")), "the user's own file");
  EXPECT_FALSE(std::filesystem::is_symlink(path("out/codex.stdout")));
  EXPECT_EQ(read_text(path("out/codex.stdout")), R"({"result":"mock ok"})");
  // Output may hold private text, so group and others get no access to either file.
  EXPECT_EQ(file_mode(path("out/codex.stdout")), 0600u);
  EXPECT_EQ(file_mode(path("out/codex.stderr")), 0600u);
  // The two entries are codex.stdout and codex.stderr. A third would be a leftover of the step
  // that puts a finished file in place of an old one.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(path("out"))) {
    ++entries;
  }
  EXPECT_EQ(entries, 2u);  // no temporary file left behind
}

TEST_F(RunModes, UnwritableOutputDirectoryKeepsTheReport) {
  // The directory passes the check before the run; the file's name is taken
  // by a directory, which only writing the file finds out.
  std::filesystem::create_directories(path("out/codex.stdout"));
  const ProcessResult result =
      run({"run", "--format", "json", "--harness", "codex", "--mock-harness", "codex",
           "--output-dir", path("out"), "--prompt", "hi"});
  // The failure to save a file decides the exit status, but the report still reaches standard
  // output with the harness's result as "ok", so the answer is not lost.
  EXPECT_EQ(result.exit_code, 2) << describe(result);
  EXPECT_EQ(report_of(result)["results"][0]["status"], "ok");
  EXPECT_EQ(result.err, "tallyforge: could not write output to `" + path("out/codex.stdout") +
                            "`: Is a directory (os error 21)\n");
}

TEST_F(RunModes, SchemaAnswersAreAskedForAgain) {
  write_text(path("schema.json"), R"({"type":"object","required":["a"]})");
  // The mock counts its launches in the attempt file. Launch 1 prints MOCK_STDOUT_1, which holds
  // no JSON and is refused; launch 2 has no numbered answer and prints MOCK_STDOUT, which has the
  // required "a".
  const ProcessResult result =
      run({"run", "--format", "json", "--harness", "goose", "--mock-harness", "goose", "--schema",
           path("schema.json"), "--prompt", "hi"},
          {{"MOCK_ATTEMPT_FILE", path("attempts")},
           {"MOCK_STDOUT_1", "no json here"},
           {"MOCK_STDOUT", R"({"a":1})"}});
  ASSERT_EQ(result.exit_code, 0) << describe(result);
  const json report = report_of(result);
  EXPECT_EQ(report["schema"], json::parse(R"({"type":"object","required":["a"]})"));
  // No limit was given, so 2 is the default. It counts the retries after the first launch, while
  // schema_attempts below counts launches with the first included.
  EXPECT_EQ(report["schema_max_retries"], 2);
  const json& entry = report["results"][0];
  EXPECT_EQ(entry["structured"], json::parse(R"({"a":1})"));
  EXPECT_EQ(entry["schema_valid"], true);
  EXPECT_EQ(entry["schema_attempts"], 2);
  EXPECT_EQ(read_text(path("attempts")), "2");
}

// Each launch is a result of its own: the refused answer's tokens and cost
// are not added to the answer that stands.
TEST_F(RunModes, ARetriedAnswerReportsTheUsageOfItsLastLaunch) {
  write_text(path("schema.json"), R"({"type":"object","required":["a"]})");
  const ProcessResult result =
      run({"run", "--format", "json", "--harness", "claude-code", "--mock-harness", "claude-code",
           "--schema", path("schema.json"), "--prompt", "hi"},
          {{"MOCK_ATTEMPT_FILE", path("attempts")},
           {"MOCK_STDOUT_1", R"({"type":"result","subtype":"success","result":"no json here",)"
                             R"("usage":{"input_tokens":100,"output_tokens":50},)"
                             R"("total_cost_usd":0.5})"},
           {"MOCK_STDOUT", R"({"type":"result","subtype":"success","result":"{\"a\":1}",)"
                           R"("usage":{"input_tokens":7,"output_tokens":3},)"
                           R"("total_cost_usd":0.25})"}});
  ASSERT_EQ(result.exit_code, 0) << describe(result);
  const json entry = report_of(result)["results"][0];
  EXPECT_EQ(entry["schema_attempts"], 2);
  // The second launch alone: adding up both would give 107 input tokens, 53 output tokens and a
  // cost of 0.75. The costs are exact in binary, so comparing them for equality is sound.
  EXPECT_EQ(entry["usage"]["input_tokens"], 7);
  EXPECT_EQ(entry["usage"]["output_tokens"], 3);
  EXPECT_EQ(entry["usage"]["cost_usd"], 0.25);
}

// Schema patterns are ECMA-262 regular expressions, look-around and
// back-references included; one that backtracks without end fails the answer
// instead of holding the run.
TEST_F(RunModes, SchemaPatternsAreEcmaScriptRegularExpressions) {
  // Neither property is required, so the first answer below may leave "slow" out. The doubled
  // backslashes are JSON escapes: the pattern itself reads \d and \w.
  write_text(path("schema.json"), R"({"type":"object","properties":{
    "code":{"type":"string","pattern":"^(?=.*\\d)(\\w)\\1\\d$"},
    "slow":{"type":"string","pattern":"(a+)+$"}}})");
  // Runs goose once with the given answer and returns its result entry. Retries are set to 0 so
  // that a refused answer is final and its error can be read from the report.
  const auto answer = [this](const std::string& stdout_text, int exit_code) {
    const ProcessResult result =
        run({"run", "--format", "json", "--harness", "goose", "--mock-harness", "goose", "--schema",
             path("schema.json"), "--schema-max-retries", "0", "--prompt", "hi"},
            {{"MOCK_STDOUT", stdout_text}});
    EXPECT_EQ(result.exit_code, exit_code) << describe(result);
    return report_of(result)["results"][0];
  };
  // In "aa1" the look-ahead finds the digit, \w takes the first "a", \1 requires the same letter
  // again and \d takes the 1.
  const json accepted = answer(R"({"code":"aa1"})", 0);
  EXPECT_EQ(accepted["schema_valid"], true);
  EXPECT_EQ(accepted["structured"], json::parse(R"({"code":"aa1"})"));

  // Forty times "a" and then "b": the end of the text can never follow the run of "a", and the
  // nested plus signs give a number of ways to split it that doubles with each letter.
  const std::string slow = std::string(40, 'a') + "b";
  // "ab1" fails because "b" does not repeat the "a" before it. Both properties are wrong, and the
  // error must name both, joined by a semicolon.
  const json refused = answer(R"({"code":"ab1","slow":")" + slow + R"("})", 1);
  EXPECT_EQ(refused["schema_valid"], false);
  // Messages quote the pattern as JSON text.
  EXPECT_EQ(refused["schema_error"],
            "/code: string does not match the pattern \"^(?=.*\\\\d)(\\\\w)\\\\1\\\\d$\": \"ab1\"; "
            "/slow: pattern \"(a+)+$\" backtracks too much to be evaluated (match limit exceeded): "
            "\"" +
                slow + "\"");
}

TEST_F(RunModes, ALongWrongAnswerIsAskedForAgain) {
  // The retry prompt shows the whole 140 KB answer: more than one argument
  // may hold, so the retry must reach the harness on standard input.
  write_text(path("schema.json"), R"({"type":"object","required":["a"]})");
  // 143,360 bytes, above the 131,072 that Linux allows for one argument. The same limit holds for
  // one environment string, so the mock is given this answer through a file instead of
  // MOCK_STDOUT_1.
  write_text(path("long-answer"), std::string(140 * 1024, 'x'));
  const ProcessResult result =
      run({"run", "--format", "json", "--harness", "goose", "--mock-harness", "goose", "--schema",
           path("schema.json"), "--prompt", "hi"},
          {{"MOCK_ATTEMPT_FILE", path("attempts")},
           {"MOCK_STDOUT_FILE_1", path("long-answer")},
           {"MOCK_STDOUT", R"({"a":1})"}});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const json entry = report_of(result)["results"][0];
  EXPECT_EQ(entry["status"], "ok");
  EXPECT_EQ(entry["structured"], json::parse(R"({"a":1})"));
  // Two launches, so the retry with the long prompt did start; the status above shows that it did
  // not end as a launch error.
  EXPECT_EQ(entry["schema_attempts"], 2);
  EXPECT_EQ(read_text(path("attempts")), "2");
}

// goose has no JSON output: asked for it, it still prints text, and the run
// reads that text as what it is and says so once.
TEST_F(RunModes, AFormatTheHarnessCannotPrintFallsBackToItsOwn) {
  // Two models mean two launches of the same harness, which is what makes the single warning below
  // worth checking.
  const ProcessResult result = run(
      {"run", "--format", "json", "--run-mode", "parallel", "--harness", "goose", "--mock-harness",
       "goose", "--model", "a", "--model", "b", "--output-format", "json", "--prompt", "hi"},
      {{"MOCK_STDOUT", "the plain answer"}});
  ASSERT_EQ(result.exit_code, 0) << describe(result);
  EXPECT_EQ(result.err,
            "tallyforge: warning: harness `goose` cannot print json output; it runs with text "
            "output instead\n");
  const json report = report_of(result);
  ASSERT_EQ(report["results"].size(), 2u);
  for (const json& entry : report["results"]) {
    EXPECT_EQ(entry["output_format"], "text");
    EXPECT_EQ(entry["text"], "the plain answer");
  }
}

TEST_F(RunModes, OverloadedAttemptsAreRetried) {
  // Launches 1 and 2 print the overload error and exit with 1. Launch 3 has no settings of its
  // own, so it gives the mock's default answer and succeeds.
  const ProcessResult result = run({"run", "--format", "json", "--harness", "codex",
                                    "--mock-harness", "codex", "--prompt", "hi"},
                                   {{"MOCK_ATTEMPT_FILE", path("attempts")},
                                    {"MOCK_STDOUT_1", k_overloaded},
                                    {"MOCK_EXIT_1", "1"},
                                    {"MOCK_STDOUT_2", k_overloaded},
                                    {"MOCK_EXIT_2", "1"}});
  ASSERT_EQ(result.exit_code, 0) << describe(result);
  // Three launches, of which the report shows one result, the last.
  EXPECT_EQ(read_text(path("attempts")), "3");
  EXPECT_EQ(report_of(result)["results"][0]["status"], "ok");
}

TEST_F(RunModes, DeadlineStopsTheHarness) {
  // The harness would sleep for a minute against a deadline of one second, so a normal end within
  // the deadline is impossible.
  const ProcessResult result = run({"run", "--format", "json", "--harness", "codex",
                                    "--mock-harness", "codex", "--timeout", "1", "--prompt", "hi"},
                                   {{"MOCK_SLEEP_MS", "60000"}, {"MOCK_LOG_FILE", path("log")}});
  EXPECT_EQ(result.exit_code, 1) << describe(result);
  const json entry = report_of(result)["results"][0];
  EXPECT_EQ(entry["status"], "timeout");
  // The message quotes the launched command in the middle; its start and its end are fixed and are
  // compared on their own.
  const std::string error = entry["error"].get<std::string>();
  EXPECT_TRUE(error.starts_with("harness `codex` hit its tallyforge deadline: `")) << error;
  EXPECT_TRUE(
      error.ends_with("` exceeded the 1s timeout and was killed. Suggestion: raise "
                      "--timeout or simplify the prompt"))
      << error;
  // Stopped before the end of its sleep (under load it may not even have
  // started within the second).
  EXPECT_EQ(read_text(path("log")).value_or("").find('E'), std::string::npos);
  // Asks once, without the waiting that nothing_left() does: the harness must already be gone when
  // the run returns.
  EXPECT_TRUE(marked_processes().empty());
}

}  // namespace
}  // namespace tallyforge::e2e

namespace tallyforge::e2e {
namespace {

TEST_F(RunModes, CodexLaunchesShareOneModelCatalog) {
  std::filesystem::create_directory(path("codex-home"));
  // The mock reports this codex version and logs each time it fetches or reads a model catalog.
  // The same environment serves both launches, so they share one state directory and one log.
  const Env env = {{"MOCK_CODEX_VERSION", "0.50.0"},
                   {"MOCK_CODEX_CATALOG_LOG", path("catalog.log")},
                   {"MOCK_CODEX_CATALOG_THEN_EXIT", "1"},
                   {"CODEX_HOME", path("codex-home")}};
  const Args args = {"run",   "--format", "json", "--harness", "codex", "--mock-harness",
                     "codex", "--prompt", "hi"};
  // The first launch finds no catalog and has to have one fetched; the second should find that one
  // and use it again.
  for (int launch = 0; launch < 2; ++launch) {
    SCOPED_TRACE(launch);
    const ProcessResult result = run(args, env);
    ASSERT_EQ(result.exit_code, 0) << describe(result);
    EXPECT_EQ(result.err, "");
    const std::vector<std::string> command = strings(report_of(result)["results"][0]["command"]);
    // Searched by prefix, since the rest of the argument holds a path. The check after it requires
    // that path to lie in the shared catalog directory under the state directory, not in
    // CODEX_HOME.
    const auto setting = std::find_if(command.begin(), command.end(), [](const std::string& arg) {
      return arg.starts_with("model_catalog_json=");
    });
    ASSERT_NE(setting, command.end());
    EXPECT_NE(setting->find(path("state/tallyforge/codex-model-catalog/")), std::string::npos);
  }
  // One fetch by the refresh, then each launch reads the shared catalog.
  const std::vector<std::string> log = lines_of(read_text(path("catalog.log")).value_or(""));
  // One fetch and two reads make three lines. A second launch that fetched for itself would add a
  // fourth.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(log[0])["fetch"], "ok");
  for (std::size_t i = 1; i < log.size(); ++i) {
    EXPECT_EQ(nlohmann::json::parse(log[i])["catalog_models"], 2);
  }
}

}  // namespace
}  // namespace tallyforge::e2e
