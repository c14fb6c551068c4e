// The mock harness as a run engine sees it: mode selection, the one-shot
// reply with its attempts, streaming and exit statuses, session-id
// scrubbing, and the reply after standard-input lines.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/mock_harness_fixture.hpp"
#include "tests/patience.hpp"

namespace tallyforge::e2e {
namespace {

// The reply when nothing is scripted. It has no final newline, so a comparison with it also
// catches an added line end.
const std::string k_mock_ok_result = R"({"result":"mock ok"})";

using MockEntryTest = MockHarnessTest;
using MockOneShotTest = MockHarnessTest;
using MockAttemptTest = MockHarnessTest;
using MockScrubTest = MockHarnessTest;
using MockReplyAfterLinesTest = MockHarnessTest;

TEST_F(MockEntryTest, ModeSelectionFollowsTheFixedOrder) {
  const std::string turn_log = path("turns.log");
  // Each row sets up a choice between modes, and its output tells which one ran: k_mock_ok_result
  // means that the mock fell through to the one-shot reply. In the row for the reply after lines,
  // the stdin echo and the model failure are both armed, yet neither shows. Arguments are counted
  // from 1 without the program name, so the bad byte in the second one is reported as argument 2.
  expect_cases({
      {"version needs to be the only argument",
       {"--version", "x"},
       {},
       "",
       k_mock_ok_result,
       "",
       0},
      {"a joined --listen value is no daemon",
       {"app-server", "--listen=unix:///x"},
       {},
       "",
       k_mock_ok_result,
       "",
       0},
      {"--listen anywhere after app-server chooses the daemon",
       {"app-server", "--port", "1", "--listen", "x"},
       {},
       "",
       "",
       "mock harness: --listen must name a unix:// path\n",
       101},
      {"the stdio app-server answers under the fallback name",
       {},
       {{"CODEX_MOCK_APP_SERVER_LOG", path("app-server.log")}},
       "{\"id\":1,\"method\":\"initialize\"}\n",
       "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n",
       "",
       0},
      {"the HTTP control server needs a port",
       {"serve"},
       {{"MOCK_HTTP_CONTROL_LOG", "l"}},
       "",
       "",
       "mock harness: the control server was launched with no --port\n",
       101},
      {"the turn mode wins over the ACP agent",
       {},
       {{"MOCK_TURN_LOG", turn_log}, {"MOCK_ACP_LOG", path("acp.log")}},
       "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\"}\n",
       R"({"type":"result","subtype":"success","session_id":"mock-session","result":"mock turn"})"
       "\n",
       "",
       0},
      {"the reply after lines hides the later probes",
       {"--model", "m"},
       {{"MOCK_REPLY_AFTER_LINES", "0"},
        {"MOCK_ECHO_STDIN", ""},
        {"MOCK_FAIL_IF_MODEL", "m"},
        {"MOCK_STDOUT", "reply"}},
       "",
       "reply\n",
       "",
       0},
      {"an argument that is not UTF-8",
       {"ok", "\xff"},
       {},
       "",
       "",
       "mock harness: argument 2 is not valid UTF-8\n",
       101},
  });
  // The output alone shows that the turn mode answered; the missing log shows that the ACP agent
  // did not even begin.
  EXPECT_FALSE(read_text(path("acp.log")));
}

TEST_F(MockEntryTest, ArgumentFileHoldsTheArgumentListAsTheMockSawIt) {
  const std::string argv_file = path("argv");
  struct Row {
    std::string name;
    Args args;
    bool internal_variable;
    std::string content;
  };
  // The second row expects an empty file where the first has just left "a\nb c", and nothing
  // removes it in between. The mock must therefore replace the old content even when it has no
  // arguments to write.
  const std::vector<Row> rows = {
      {"one element per line, no final newline", {"a", "b c"}, true, "a\nb c"},
      {"an empty list gives an empty file", {}, true, ""},
      {"the subcommand sees its own name", {"mock-harness"}, false, "mock-harness"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Env env = {{"MOCK_ARGV_FILE", argv_file}};
    // Removing the variable from the base set leaves the "mock-harness" argument as the way to
    // select the mock, and that argument then appears in the file as well.
    if (!row.internal_variable) {
      env.emplace_back("TALLYFORGE_INTERNAL_MOCK_HARNESS", std::nullopt);
    }
    const auto result = run_mock(row.args, env);
    EXPECT_EQ(result.out, k_mock_ok_result) << describe(result);
    // A file that was not written gives no value and fails here, even for the row whose expected
    // content is empty.
    EXPECT_EQ(read_text(argv_file), row.content);
  }
}

TEST_F(MockEntryTest, EmptyInternalVariableStillSelectsTheMock) {
  // The empty value replaces the base set's "1", so the mock is selected by the variable's
  // presence and not by its content.
  const auto result = run_mock({}, {{"TALLYFORGE_INTERNAL_MOCK_HARNESS", ""}});
  EXPECT_EQ(result.out, k_mock_ok_result) << describe(result);
  EXPECT_EQ(result.exit_code, 0);
}

TEST_F(MockEntryTest, HelperSleeperNeverEndsByItself) {
  // The helper variable is set but empty and must take precedence over --version, which would
  // otherwise be the sole argument of the run.
  Process sleeper(mock_spec({"--version"}, {{"TALLYFORGE_MOCK_APP_SERVER_HELPER", ""}}));
  // The sleeper has no end of its own, so the time limit is the expected way out, and half a
  // second is what this test costs when it passes.
  const auto result = sleeper.finish(std::chrono::milliseconds(500));
  EXPECT_TRUE(result.timed_out) << describe(result);
  EXPECT_EQ(result.out, "");
}

TEST_F(MockEntryTest, FilesTheMockCreatesAreOwnerOnly) {
  const std::string turn_log = path("turns.log");
  // Three runs are needed because the turn mode, the one-shot reply and the reply after lines
  // write different files.
  run_mock({}, {{"MOCK_TURN_LOG", turn_log}}, "hello\n");
  run_mock({"x"}, {{"MOCK_ARGV_FILE", path("argv")},
                   {"MOCK_ATTEMPT_FILE", path("attempts")},
                   {"MOCK_LOG_FILE", path("progress.log")}});
  run_mock({}, {{"MOCK_REPLY_AFTER_LINES", "1"}, {"MOCK_REQUEST_FILE", path("request")}},
           "prompt\n");
  for (const char* name : {"turns.log", "argv", "attempts", "progress.log", "request"}) {
    SCOPED_TRACE(name);
    // A file created with the common 0666 under a umask of 022 would show 0644, so the mock has to
    // ask for the narrower mode itself. A missing file reads as 0 and fails too.
    EXPECT_EQ(file_mode(path(name)), 0600U);
  }
}

TEST_F(MockOneShotTest, ScriptedOutputsAndStatuses) {
  // Status -1 becomes 255 because the system keeps eight bits, and 2147483648 is one more than a
  // signed 32-bit number can hold. A bad status is reported after the reply has been written,
  // while a bad chunk setting stops the run before it. Streamed runs end with 0 whatever MOCK_EXIT
  // says. The six bytes of "h\xc3\xa9llo" in chunks of 2 are cut between \xc3 and \xa9, inside one
  // character, and must still arrive intact. A bad pause is ignored for lines but refused for
  // chunks.
  expect_cases({
      {"defaults", {}, {}, "", k_mock_ok_result, "", 0},
      {"scripted output, error text and status",
       {},
       {{"MOCK_STDOUT", "answer\n"}, {"MOCK_STDERR", "warn"}, {"MOCK_EXIT", "7"}},
       "",
       "answer\n",
       "warn",
       7},
      {"status -1 keeps its low byte", {}, {{"MOCK_EXIT", "-1"}}, "", k_mock_ok_result, "", 255},
      {"status +2 reads as 2", {}, {{"MOCK_EXIT", "+2"}}, "", k_mock_ok_result, "", 2},
      {"a status that is no number fails after the output",
       {},
       {{"MOCK_EXIT", "x"}},
       "",
       k_mock_ok_result,
       "mock harness: MOCK_EXIT[_<attempt>] must be an integer: invalid digit\n",
       101},
      {"a status past 32 bits",
       {},
       {{"MOCK_EXIT", "2147483648"}},
       "",
       k_mock_ok_result,
       "mock harness: MOCK_EXIT[_<attempt>] must be an integer: too large\n",
       101},
      {"an empty status",
       {},
       {{"MOCK_EXIT", ""}},
       "",
       k_mock_ok_result,
       "mock harness: MOCK_EXIT[_<attempt>] must be an integer: empty text\n",
       101},
      {"an output variable that is not UTF-8 is not given",
       {},
       {{"MOCK_STDOUT", "\xff"}},
       "",
       k_mock_ok_result,
       "",
       0},
      {"lines drop CR and end each line",
       {},
       {{"MOCK_STDOUT", "a\r\nb"}, {"MOCK_STREAM_DELAY_MS", "0"}, {"MOCK_EXIT", "7"}},
       "",
       "a\nb\n",
       "",
       0},
      {"line pause that is no number means none",
       {},
       {{"MOCK_STDOUT", "a\n"}, {"MOCK_STREAM_DELAY_MS", "soon"}},
       "",
       "a\n",
       "",
       0},
      {"chunks cut bytes, not characters",
       {},
       {{"MOCK_STDOUT", "h\xc3\xa9llo"},
        {"MOCK_STREAM_CHUNK_BYTES", "2"},
        {"MOCK_STREAM_DELAY_MS", "1"},
        {"MOCK_EXIT", "9"}},
       "",
       "h\xc3\xa9llo",
       "",
       0},
      {"chunk size 0",
       {},
       {{"MOCK_STREAM_CHUNK_BYTES", "0"}, {"MOCK_STDERR", "first "}},
       "",
       "",
       "first mock harness: MOCK_STREAM_CHUNK_BYTES must be positive\n",
       101},
      {"chunk size that is no number",
       {},
       {{"MOCK_STREAM_CHUNK_BYTES", "abc"}},
       "",
       "",
       "mock harness: MOCK_STREAM_CHUNK_BYTES must be positive\n",
       101},
      {"chunk pause that is no number",
       {},
       {{"MOCK_STREAM_CHUNK_BYTES", "4"}, {"MOCK_STREAM_DELAY_MS", "-1"}},
       "",
       "",
       "mock harness: MOCK_STREAM_DELAY_MS must be an unsigned integer: invalid digit\n",
       101},
  });
}

TEST_F(MockOneShotTest, ProgressLogShowsPauseAndCompletion) {
  const std::string log = path("progress.log");
  struct Row {
    std::string name;
    Env env;
    std::string log;
  };
  // S and E appear in every run, while COMPLETE is added only when the output is streamed, by
  // lines or by chunks, and even if there is nothing to stream.
  const std::vector<Row> rows = {
      {"whole output", {{"MOCK_SLEEP_MS", "1"}}, "S\nE\n"},
      {"a pause that is no number is skipped silently", {{"MOCK_SLEEP_MS", "abc"}}, "S\nE\n"},
      {"streamed lines complete",
       {{"MOCK_STREAM_DELAY_MS", "0"}, {"MOCK_STDOUT", ""}},
       "S\nE\nCOMPLETE\n"},
      {"streamed chunks complete", {{"MOCK_STREAM_CHUNK_BYTES", "3"}}, "S\nE\nCOMPLETE\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row expects the whole content of the log, so what the previous run wrote has to go
    // first.
    std::filesystem::remove(log);
    Env env = row.env;
    env.emplace_back("MOCK_LOG_FILE", log);
    const auto result = run_mock({}, env);
    EXPECT_EQ(result.exit_code, 0) << describe(result);
    EXPECT_EQ(read_text(log), row.log);
  }
}

TEST_F(MockOneShotTest, ModelFailureOnlyForTheRequestedModel) {
  // The failure replaces the reply: standard output stays empty and the status is 1. The built-in
  // text names the model and has no newline, while a scripted text is passed on exactly as given.
  // With two --model flags the first one, "x", is compared, so the "m" behind it triggers nothing.
  expect_cases({
      {"the model after the first --model",
       {"-p", "--model", "m"},
       {{"MOCK_FAIL_IF_MODEL", "m"}},
       "",
       "",
       "error: model not found: m",
       1},
      {"a scripted failure text",
       {"--model", "m"},
       {{"MOCK_FAIL_IF_MODEL", "m"}, {"MOCK_FAIL_STDERR", "quota\n"}},
       "",
       "",
       "quota\n",
       1},
      {"a joined --model is not read",
       {"--model=m"},
       {{"MOCK_FAIL_IF_MODEL", "m"}},
       "",
       k_mock_ok_result,
       "",
       0},
      {"only the first --model counts",
       {"--model", "x", "--model", "m"},
       {{"MOCK_FAIL_IF_MODEL", "m"}},
       "",
       k_mock_ok_result,
       "",
       0},
  });
}

TEST_F(MockAttemptTest, EachRunCountsOneAttemptWithItsOwnScript) {
  // A name ending in _1 applies to the first attempt; an attempt without its own variable falls
  // back to the plain name. The first run therefore prints "first" and ends with 3, the second
  // prints "later" and ends with 0.
  const Env env = {{"MOCK_ATTEMPT_FILE", path("attempts")},
                   {"MOCK_STDOUT_1", "first"},
                   {"MOCK_STDOUT", "later"},
                   {"MOCK_EXIT_1", "3"},
                   {"MOCK_EXIT", "0"}};
  const auto first = run_mock({}, env);
  EXPECT_EQ(first.out, "first");
  EXPECT_EQ(first.exit_code, 3);
  // Arguments and environment are the same as before, so the number in the counter file is what
  // makes this run the second attempt.
  const auto second = run_mock({}, env);
  EXPECT_EQ(second.out, "later");
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(read_text(path("attempts")), "2");

  // Without a counter file no attempt is counted, so the variables ending in _1 are ignored and
  // the defaults apply.
  const auto uncounted = run_mock({}, {{"MOCK_STDOUT_1", "first"}, {"MOCK_EXIT_1", "3"}});
  EXPECT_EQ(uncounted.out, k_mock_ok_result);
  EXPECT_EQ(uncounted.exit_code, 0);
}

TEST_F(MockAttemptTest, CounterFileContents) {
  struct Row {
    std::string name;
    // No value means that the file does not exist, which is valid and counts from 0; an empty text
    // means an existing empty file, which is an error.
    std::optional<std::string> before;
    std::string out;
    std::string err;
    int status;
    // On a failure this equals the earlier content: a counter that can't be read must be left as
    // it was, not reset.
    std::optional<std::string> after;
  };
  // The counter is an unsigned 32-bit number. 4294967295 is the largest one and wraps to 0 when 1
  // is added, while 4294967296 no longer fits and is refused. A minus sign is an invalid digit,
  // but a plus is accepted.
  const std::vector<Row> rows = {
      {"a missing file starts at 1", std::nullopt, "1", "", 0, "1"},
      {"white space is trimmed", " 7\n", "8", "", 0, "8"},
      {"the counter wraps", "4294967295", "0", "", 0, "0"},
      {"a leading plus", "+4", "5", "", 0, "5"},
      {"letters", "abc", "",
       "mock harness: MOCK_ATTEMPT_FILE must contain an unsigned integer: "
       "invalid digit\n",
       101, "abc"},
      {"nothing", "", "",
       "mock harness: MOCK_ATTEMPT_FILE must contain an unsigned integer: "
       "empty text\n",
       101, ""},
      {"a sign", "-1", "",
       "mock harness: MOCK_ATTEMPT_FILE must contain an unsigned integer: "
       "invalid digit\n",
       101, "-1"},
      {"past 32 bits", "4294967296", "",
       "mock harness: MOCK_ATTEMPT_FILE must contain an "
       "unsigned integer: too large\n",
       101, "4294967296"},
      {"not UTF-8 counts as 0", "\xff", "1", "", 0, "1"},
  };
  const std::string counter = path("attempts");
  Env env = {{"MOCK_ATTEMPT_FILE", counter}};
  // These are the attempt numbers the successful rows reach. Each prints itself, so the output
  // shows which attempt the mock believed it was, independently of the file.
  for (std::uint32_t n : {0U, 1U, 5U, 8U}) {
    env.emplace_back("MOCK_STDOUT_" + std::to_string(n), std::to_string(n));
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The first row needs the file to be absent, and the others must not see the number that the
    // run before them stored.
    std::filesystem::remove(counter);
    if (row.before) {
      write_text(counter, *row.before);
    }
    const auto result = run_mock({}, env);
    // A row that fails expects empty output, not the default reply, so the counter has to be read
    // before anything is printed.
    EXPECT_EQ(result.out, row.out) << describe(result);
    EXPECT_EQ(result.err, row.err);
    EXPECT_EQ(result.exit_code, row.status);
    EXPECT_EQ(read_text(counter), row.after);
  }
}

TEST_F(MockAttemptTest, ConcurrentProcessesNeverShareAnAttempt) {
  constexpr int k_processes = 12;
  Env env = {{"MOCK_ATTEMPT_FILE", path("attempts")}};
  // Attempt n prints n, which turns the output of each process into the number it was given.
  for (int n = 1; n <= k_processes; ++n) {
    env.emplace_back("MOCK_STDOUT_" + std::to_string(n), std::to_string(n));
  }
  // All wait on one hold file and are released by one write, so their
  // counter updates overlap.
  env.emplace_back("MOCK_HOLD_FILE", path("hold"));
  std::vector<Process> processes;
  std::string release;
  for (int i = 0; i < k_processes; ++i) {
    // The process is only started here; waiting for it in this loop would block, since its release
    // is not written until all twelve are running.
    processes.emplace_back(mock_spec({}, env));
    // One pid per line, the form in which a waiting mock looks for its own.
    release += std::to_string(processes.back().pid()) + "\n";
  }
  write_text(path("hold"), release);
  // A set drops duplicates, so two processes that took the same attempt would leave fewer than
  // twelve entries and fail the comparison with 1 to 12.
  std::set<std::string> attempts;
  for (auto& process : processes) {
    const auto result = process.finish();
    EXPECT_EQ(result.exit_code, 0) << describe(result);
    attempts.insert(result.out);
  }
  std::set<std::string> expected;
  for (int n = 1; n <= k_processes; ++n) {
    expected.insert(std::to_string(n));
  }
  EXPECT_EQ(attempts, expected);
  // Catches lost updates from the other side: twelve runs that each add 1 to a missing counter
  // must leave exactly 12.
  EXPECT_EQ(read_text(path("attempts")), std::to_string(k_processes));
}

// Whether /proc/locks shows `pid` waiting for a lock.
bool waits_for_lock(pid_t pid) {
  // If the list can't be read it counts as empty and the answer is false, so the caller's loop
  // runs on to its deadline.
  const auto locks = read_text("/proc/locks").value_or("");
  // The spaces on both sides keep pid 12 from matching inside 123.
  const std::string word = " " + std::to_string(pid) + " ";
  for (const auto& line : lines_of(locks)) {
    // In /proc/locks an arrow marks a request that is blocked behind a held lock, as in "1: ->
    // FLOCK ADVISORY WRITE 123". Without that test the line of a lock the process already holds
    // would match too.
    if (line.find("->") != std::string::npos && line.find(word) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST_F(MockAttemptTest, CounterUpdateWaitsForTheLockHolder) {
  const std::string counter = path("attempts");
  write_text(counter, "41");
  // A flock belongs to the open file and is shared by inherited descriptors. O_CLOEXEC keeps the
  // mock from carrying a copy across its exec, which would leave the lock held after the close
  // below.
  const int holder = ::open(counter.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  // The lock must be held before the mock starts, or the mock could update the counter without
  // meeting it.
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  Process mock(mock_spec({}, {{"MOCK_ATTEMPT_FILE", counter}, {"MOCK_STDOUT_42", "42"}}));
  const auto deadline = test_support::patient_deadline();
  // Polls until the kernel lists the mock as blocked, so the lock is released only after the wait
  // has been seen, or once the deadline has passed.
  while (!waits_for_lock(mock.pid()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Asks again while the lock is still held, which separates a mock that waits from a loop that
  // ran out of time.
  EXPECT_TRUE(waits_for_lock(mock.pid()));
  ::close(holder);
  // The close has released the lock, so the mock can go on: it reads 41, stores 42 and prints the
  // text scripted for attempt 42. Finishing before the close would leave both sides waiting.
  const auto result = mock.finish();
  EXPECT_EQ(result.out, "42") << describe(result);
  EXPECT_EQ(read_text(counter), "42");
}

TEST_F(MockScrubTest, SessionKeysFollowTheImitatedHarness) {
  // One object with all three spellings of the session key, so each row's output shows which of
  // them survived.
  const std::string three = R"({"thread_id":"t","session_id":"s","sessionID":"c"})";
  // Two lines with the keys in different order, and a "z" that has to stay, to check that every
  // line is scrubbed and that other keys are left alone.
  const std::string two_lines =
      "{\"sessionID\":\"c\",\"session_id\":\"s\",\"z\":1}\n{\"session_id\":\"s\",\"sessionID\":"
      "\"c\"}\n";
  // Builds a row that is expected to succeed silently. The text to scrub goes in as MOCK_STDOUT
  // after any extra variables, and extra is a copy, so adding to it affects no other row.
  auto scrub = [&](std::string name, Args args, std::string text, std::string out, Env extra = {}) {
    extra.emplace_back("MOCK_STDOUT", text);
    return MockCase{std::move(name), std::move(args), std::move(extra), "", std::move(out), "", 0};
  };
  // The arguments decide which harness is imitated and so which key is kept; arguments that match
  // none leave the text untouched, final newline included. A text that is a single JSON object
  // comes back without its final newline, while the two-line text keeps a newline after each line.
  // A session_id inside the nested "data" object stays, but one in an object directly in the array
  // goes. Only the exact value 1 turns the scrubbing off.
  expect_cases({
      scrub("codex exec --json keeps thread_id", {"exec", "--json"}, three + "\n",
            R"({"thread_id":"t"})"),
      scrub("codex exec without --json keeps none", {"exec"}, three, "{}"),
      scrub("stream-json keeps session_id on every line",
            {"--permission-mode", "plan", "--output-format", "stream-json"}, two_lines,
            "{\"session_id\":\"s\",\"z\":1}\n{\"session_id\":\"s\"}\n"),
      scrub("text output keeps none", {"--permission-mode", "plan", "--output-format", "text"},
            three, "{}"),
      scrub("a trailing --output-format has no value", {"--yolo", "--output-format"}, three, "{}"),
      scrub("-p --force without a format is not recognised", {"-p", "--force"}, three, three),
      scrub("run --format json keeps sessionID", {"run", "--format", "json"}, three,
            R"({"sessionID":"c"})"),
      scrub("bare run is not recognised", {"run"}, three, three),
      scrub("--no-ask-user keeps none", {"--no-ask-user"}, three, "{}"),
      scrub("nested objects keep their keys, arrays do not", {"exec"},
            R"([{"session_id":"s","data":{"session_id":"s"}}])",
            R"([{"data":{"session_id":"s"}}])"),
      scrub("plain lines stay as they were", {"exec"}, "plain \r\n{\"thread_id\":\"t\"} \r\n",
            "plain \r\n{}\n"),
      scrub("no arguments leave the text alone", {}, three + "\n", three + "\n"),
      scrub("only 1 preserves", {"exec"}, three, "{}", {{"MOCK_PRESERVE_STDOUT", "true"}}),
      scrub("1 preserves", {"exec"}, three, three, {{"MOCK_PRESERVE_STDOUT", "1"}}),
  });
}

TEST_F(MockReplyAfterLinesTest, RepliesAndSettingErrors) {
  // This mode ends its reply with a newline: "done" becomes "done\n", and with no MOCK_STDOUT the
  // reply is a bare newline, not the default JSON. The delay opens a window in which the end of
  // the input cancels the reply, error text included, with status 0. That is why the row with
  // 600000 ms finishes without waiting ten minutes: its input is empty and ends at once. A bad
  // MOCK_EXIT gives 0 here, whereas the one-shot reply fails with 101; a bad line count or window
  // gives 2.
  expect_cases({
      {"reply after the lines",
       {},
       {{"MOCK_REPLY_AFTER_LINES", "2"},
        {"MOCK_STDOUT", "done"},
        {"MOCK_STDERR", "e"},
        {"MOCK_EXIT", "5"}},
       "one\ntwo\n",
       "done\n",
       "e",
       5},
      {"input that ends early still gets the reply",
       {},
       {{"MOCK_REPLY_AFTER_LINES", "2"}},
       "one\n",
       "\n",
       "",
       0},
      {"input that ends inside the window gets none",
       {},
       {{"MOCK_REPLY_AFTER_LINES", "2"},
        {"MOCK_REPLY_DELAY_MS", "100"},
        {"MOCK_STDOUT", "done"},
        {"MOCK_STDERR", "e"}},
       "one\n",
       "",
       "",
       0},
      {"a status that is no number gives 0",
       {},
       {{"MOCK_REPLY_AFTER_LINES", "0"}, {"MOCK_EXIT", "x"}},
       "",
       "\n",
       "",
       0},
      {"a line count that is no number",
       {},
       {{"MOCK_REPLY_AFTER_LINES", "two"}},
       "",
       "",
       "mock harness: MOCK_REPLY_AFTER_LINES must be a whole number of stdin lines, got `two`",
       2},
      {"the longest window is accepted",
       {},
       {{"MOCK_REPLY_AFTER_LINES", "0"}, {"MOCK_REPLY_DELAY_MS", "600000"}},
       "",
       "",
       "",
       0},
      {"a window past ten minutes",
       {},
       {{"MOCK_REPLY_AFTER_LINES", "1"}, {"MOCK_REPLY_DELAY_MS", "600001"}},
       "",
       "",
       "mock harness: MOCK_REPLY_DELAY_MS must be a whole number of milliseconds from 0 to "
       "600000 (10 minutes), got `600001`",
       2},
      {"an empty window",
       {},
       {{"MOCK_REPLY_AFTER_LINES", "1"}, {"MOCK_REPLY_DELAY_MS", ""}},
       "",
       "",
       "mock harness: MOCK_REPLY_DELAY_MS must be a whole number of milliseconds from 0 to "
       "600000 (10 minutes), got ``",
       2},
  });
}

TEST_F(MockReplyAfterLinesTest, RequestFileHoldsTheLinesWithoutEndings) {
  const std::string request = path("request");
  // The first line ends in CR and LF, the second in LF alone, so that both endings are covered by
  // one request.
  const auto result =
      run_mock({}, {{"MOCK_REPLY_AFTER_LINES", "2"}, {"MOCK_REQUEST_FILE", request}}, "x\r\ny\n");
  EXPECT_EQ(result.out, "\n") << describe(result);
  // The two lines are joined by a single newline with none at the end: "x\r\ny\n" is stored as
  // "x\ny".
  EXPECT_EQ(read_text(request), "x\ny");
}

}  // namespace
}  // namespace tallyforge::e2e
