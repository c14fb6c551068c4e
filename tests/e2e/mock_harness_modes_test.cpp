// The mock harness's conversational and probe modes: stream-JSON turns with
// holds and interrupts, the ACP agent with its permission request, the hold
// file, the native grandchild and the echo probes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/mock_harness_fixture.hpp"
#include "tests/patience.hpp"

namespace tallyforge::e2e {
namespace {

// The answer to an ordinary turn, one JSON line with its newline, so that the answers of several
// turns can be joined into one expected output.
const std::string k_success =
    R"({"type":"result","subtype":"success","session_id":"mock-session","result":"mock turn"})"
    "\n";
// The answer to an interrupted turn differs from k_success in its subtype alone; the result text
// stays the same.
const std::string k_interrupted =
    R"({"type":"result","subtype":"error_during_execution","session_id":"mock-session",)"
    R"("result":"mock turn"})"
    "\n";
// Has no newline, because the rows also expect this text as an entry in the log, where lines_of
// has cut the line ends.
const std::string k_modes_interrupt = R"({"type":"control_request","request_id":"x"})";

using MockHoldTest = MockHarnessTest;
using MockProbeTest = MockHarnessTest;

// A conversation: what the mock is sent and what it answers and logs.
struct Conversation {
  std::string name;
  Env env;
  std::string input;
  std::string out;
  // The expected log, one element per line: the input lines the mock read, mixed with its own
  // markers in the order they were written.
  std::vector<std::string> log;
  // The defaults for error text and status let a row that should succeed stop after its log.
  std::string err = "";
  int status = 0;
};

class MockConversationTest : public MockHarnessTest {
 protected:
  // Runs each conversation with a fresh log named by `log_variable`.
  void expect_conversations(const std::string& log_variable,
                            const std::vector<Conversation>& rows) const {
    // One path serves every row, which is why the loop removes the file before each run; otherwise
    // lines of an earlier conversation could reach the next comparison.
    const std::string log = path("conversation.log");
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      std::filesystem::remove(log);
      Env env = row.env;
      // The log variable does more than name a file: it also puts the mock into the mode under
      // test, so rows with an empty environment still get that mode.
      env.emplace_back(log_variable, log);
      const auto result = run_mock({}, env, row.input);
      EXPECT_EQ(result.out, row.out) << describe(result);
      EXPECT_EQ(result.err, row.err);
      EXPECT_EQ(result.exit_code, row.status);
      // A log that was never created reads as no lines here, so it can't be told apart from an
      // empty one.
      EXPECT_EQ(lines_of(read_text(log).value_or("")), row.log);
    }
  }
};

using MockTurnTest = MockConversationTest;
using MockAcpTest = MockConversationTest;

TEST_F(MockTurnTest, TurnsHoldsAndInterrupts) {
  // TURN_STARTED comes once per run and before any input, as the greeting rows with empty input
  // show. In the held row "a" and "b" get no answer; the interrupt then closes that turn with
  // k_interrupted, and "c" is answered at once with k_success, so the hold covers the first turn
  // only. An interrupt is recognised with spaces around it but not with other text after it, and
  // the log keeps the line as sent, apart from a CR at its end.
  const std::vector<Conversation> rows = {
      {"any first line is answered",
       {},
       "hello\n",
       k_success,
       {"TURN_STARTED", "hello", "TURN_ENDED"}},
      {"a held first turn waits for the interrupt",
       {{"MOCK_TURN_HOLD", ""}},
       "a\r\nb\n" + k_modes_interrupt + "\nc\n",
       k_interrupted + k_success,
       {"TURN_STARTED", "a", "b", k_modes_interrupt, "INTERRUPTED", "TURN_ENDED", "c",
        "TURN_ENDED"}},
      {"an interrupt in an unheld turn",
       {},
       "  " + k_modes_interrupt + " \n",
       k_interrupted,
       {"TURN_STARTED", "  " + k_modes_interrupt + " ", "INTERRUPTED", "TURN_ENDED"}},
      {"trailing text makes an ordinary message",
       {},
       k_modes_interrupt + " x\n",
       k_success,
       {"TURN_STARTED", k_modes_interrupt + " x", "TURN_ENDED"}},
      {"one turn only",
       {{"MOCK_TURN_ONCE", ""}},
       "a\nb\n",
       k_success,
       {"TURN_STARTED", "a", "TURN_ENDED"}},
      {"a scripted result line for every turn",
       {{"MOCK_TURN_RESULT", "{\"r\":1}"}, {"MOCK_TURN_RESULT_DELAY_MS", "+0"}},
       "a\n" + k_modes_interrupt + "\n",
       "{\"r\":1}\n{\"r\":1}\n",
       {"TURN_STARTED", "a", "TURN_ENDED", k_modes_interrupt, "INTERRUPTED", "TURN_ENDED"}},
      {"a greeting loses its extra newlines",
       {{"MOCK_STDOUT", "ready\n\n"}},
       "",
       "ready\n",
       {"TURN_STARTED"}},
      {"an empty greeting writes nothing", {{"MOCK_STDOUT", ""}}, "", "", {"TURN_STARTED"}},
      {"a last line without newline is a message",
       {},
       "tail",
       k_success,
       {"TURN_STARTED", "tail", "TURN_ENDED"}},
      {"input that is not UTF-8 ends the turns",
       {},
       "a\n\xff\nb\n",
       k_success,
       {"TURN_STARTED", "a", "TURN_ENDED"}},
  };
  // None of these rows sets a status or error text, so each run must end with 0 and an empty
  // standard error, even the one cut short by bytes that are not UTF-8.
  expect_conversations("MOCK_TURN_LOG", rows);
}

// The log shows when the check happens: "a" has been read and logged, but no TURN_ENDED follows
// and "b" is never reached. A check at start-up would leave the log without "a".
TEST_F(MockTurnTest, ResultDelayIsCheckedWhenTheFirstAnswerIsDue) {
  const std::string message =
      "mock harness: MOCK_TURN_RESULT_DELAY_MS must be milliseconds from 0 through 600000\n";
  std::vector<Conversation> rows;
  // The three values cover one past the upper limit, an empty text and a fraction; "+0" in the
  // test above shows that a leading plus is accepted.
  for (const std::string value : {"600001", "", "1.5"}) {
    rows.push_back({"delay `" + value + "`",
                    {{"MOCK_TURN_RESULT_DELAY_MS", value}},
                    "a\nb\n",
                    "",
                    {"TURN_STARTED", "a"},
                    message,
                    2});
  }
  // With the first turn held and no interrupt sent, no answer falls due. The bad value "x" then
  // goes unnoticed and the run ends with status 0.
  rows.push_back({"no answer due, no check",
                  {{"MOCK_TURN_RESULT_DELAY_MS", "x"}, {"MOCK_TURN_HOLD", "1"}},
                  "a\n",
                  "",
                  {"TURN_STARTED", "a"}});
  expect_conversations("MOCK_TURN_LOG", rows);
}

TEST_F(MockAcpTest, SessionWithPermissionRequest) {
  // The three requests use different kinds of id, the number 0, the string "s" and the number 3,
  // because the mock treats numeric and other ids differently.
  const std::string initialize = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})";
  const std::string session = R"({"jsonrpc":"2.0","id":"s","method":"session/new"})";
  const std::string prompt = R"({"jsonrpc":"2.0","id":3,"method":"session/prompt"})";
  // Carries the id 9001 that the mock gives its permission request, which marks it as the response
  // to that request.
  const std::string answer = R"({"jsonrpc":"2.0","id":9001,"result":{"outcome":"allow"}})";
  const std::string cancel = R"({"jsonrpc":"2.0","method":"session/cancel","params":{}})";
  // The second reply has the id 2 although the request's id was "s": a session/new without a
  // numeric id is answered under a fixed number. The id 0 of initialize is echoed, so zero counts
  // as a real id.
  const std::string handshake_out =
      R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":1}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"result":{"sessionId":"mock-acp-session"}})"
      "\n";
  // Sent as soon as a prompt arrives, and before the prompt itself is answered; the turn stays
  // open until a permission answer or a cancel settles it.
  const std::string permission =
      R"({"jsonrpc":"2.0","id":9001,"method":"session/request_permission","params":)"
      R"({"sessionId":"mock-acp-session","options":[{"optionId":"allow","kind":"allow_once"},)"
      R"({"optionId":"deny","kind":"reject_once"}]}})"
      "\n";
  // Written on every cancel, even with no prompt open, so it comes before the turn's end and does
  // not depend on one.
  const std::string notice =
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"mock-acp-session",)"
      R"("update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text",)"
      R"("text":"Info: Operation cancelled by user"}}}})"
      "\n";
  // Echoes the id 3 of the prompt. A prompt with the string id "p" gets no such line, as one of
  // the rows below checks.
  const std::string turn_end = R"({"jsonrpc":"2.0","id":3,"result":{"stopReason":"end_turn"}})"
                               "\n";
  const std::string opening = initialize + "\n" + session + "\n" + prompt + "\n";
  const std::vector<std::string> opening_log = {initialize, session, prompt};
  // Both vectors are taken by value, so opening_log stays unchanged and each row can extend it
  // afresh.
  auto with = [](std::vector<std::string> lines, std::vector<std::string> more) {
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
  };

  // "never read" is a probe: its absence from the log proves that the mock stopped at the line
  // before it. Without the completion variable a second answer is still read and logged, even with
  // no newline after it. Lines that are not JSON, or not a known request, are logged and get no
  // reply, and an id of 1.5 comes back unchanged.
  const std::vector<Conversation> rows = {
      {"an answered permission completes the turn when scripted",
       {{"MOCK_ACP_COMPLETE_TURN", ""}},
       opening + answer + "\nnever read\n",
       handshake_out + permission + turn_end,
       with(opening_log, {answer, "PERMISSION_ANSWERED"})},
      {"otherwise the turn stays open until the input ends",
       {},
       opening + answer + "\n" + answer,
       handshake_out + permission,
       with(opening_log, {answer, "PERMISSION_ANSWERED", answer, "PERMISSION_ANSWERED"})},
      {"a cancel ends the turn",
       {},
       opening + cancel + "\nnever read\n",
       handshake_out + permission + notice + turn_end,
       with(opening_log, {cancel})},
      {"a cancel before any prompt", {}, cancel + "\n", notice, {cancel}},
      {"a prompt without a numeric id gets no turn end",
       {},
       R"({"id":"p","method":"session/prompt"})"
       "\n" +
           cancel + "\n",
       permission + notice,
       {R"({"id":"p","method":"session/prompt"})", cancel}},
      {"a response before any prompt is only logged",
       {{"MOCK_ACP_COMPLETE_TURN", "1"}},
       answer + "\nnot json\n[1]\n" + R"({"method":"other","id":4})" + "\n" +
           R"({"method":"initialize","id":1.5})" + "\n",
       R"({"jsonrpc":"2.0","id":1.5,"result":{"protocolVersion":1}})"
       "\n",
       {answer, "not json", "[1]", R"({"method":"other","id":4})",
        R"({"method":"initialize","id":1.5})"}},
      {"an initialize without an id is answered as 1",
       {},
       R"({"method":"initialize"})"
       "\n",
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":1}})"
       "\n",
       {R"({"method":"initialize"})"}},
  };
  // The input is handed over in full at the start, so the rows fix the order of the replies but
  // not their timing against single input lines.
  expect_conversations("MOCK_ACP_LOG", rows);
}

TEST_F(MockHoldTest, ReleasedWhenTheFileNamesThePid) {
  const std::string hold = path("hold");
  const std::string argv_file = path("argv");
  // Constructing the Process starts the mock without waiting for its end. The test needs that,
  // because the release must contain a pid that exists only from now on.
  Process mock(mock_spec({"a"}, {{"MOCK_HOLD_FILE", hold}, {"MOCK_ARGV_FILE", argv_file}}));
  // The mock creates the missing hold file before it waits on it.
  const auto deadline = test_support::patient_deadline();
  // The deadline keeps a mock that never creates the file from hanging the test; the assertion
  // after the loop then reports it.
  while (!std::filesystem::exists(hold) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(std::filesystem::exists(hold));
  // Comparing with "" also demands that the file be readable, since a missing value is not equal
  // to any string.
  EXPECT_EQ(read_text(hold), "");
  // Shows that the mock waits before it does its other work; the same file is expected with its
  // content once the mock has finished.
  EXPECT_FALSE(std::filesystem::exists(argv_file)) << "argument file written before release";
  const std::string pid = std::to_string(mock.pid());
  // With pid 123 the lines are "x123", "1230" and "  123 \r". The first two merely contain the
  // number; the third is the pid once spaces and CR are trimmed, so the release has to tolerate
  // both.
  write_text(hold, "x" + pid + "\n" + pid + "0\n  " + pid + " \r\n");
  const auto result = mock.finish();
  EXPECT_EQ(result.out, R"({"result":"mock ok"})") << describe(result);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(read_text(argv_file), "a");
}

TEST_F(MockHoldTest, UnopenableHoldFile) {
  // The parent directory is never created, so the mock can't create the hold file in it as it does
  // in the test above. It must fail with status 2 instead of waiting for a release that can't
  // arrive.
  const std::string hold = path("missing/hold");
  expect_cases({{"a directory that does not exist",
                 {},
                 {{"MOCK_HOLD_FILE", hold}},
                 "",
                 "",
                 "mock harness: MOCK_HOLD_FILE '" + hold +
                     "' cannot be opened for a release to arrive in: No such file or directory\n",
                 2}});
}

TEST_F(MockProbeTest, EchoesReportWhatTheHarnessReceived) {
  write_text(path("file.txt"), "file content\n");
  // Neither byte can occur in UTF-8, so the row that prints this file expects no output, the same
  // as for a missing file and still with status 0.
  write_text(path("binary"), "\xff\xfe");
  const std::string file = path("file.txt");
  // The base environment has no PWD, which makes the unset row possible; an unset variable prints
  // its name and "=" with nothing after it. The echoes add no newline. When a flag occurs twice
  // the file after its first occurrence is printed, and when both the PWD echo and a file echo are
  // set, only the PWD line appears.
  expect_cases({
      {"PWD variable",
       {},
       {{"MOCK_ECHO_PWD", ""}, {"PWD", "/some/where"}},
       "",
       "PWD=/some/where",
       "",
       0},
      {"PWD unset", {}, {{"MOCK_ECHO_PWD", "1"}}, "", "PWD=", "", 0},
      {"one variable",
       {},
       {{"MOCK_ECHO_ENV", "GREETING"}, {"GREETING", "hi there"}},
       "",
       "GREETING=hi there",
       "",
       0},
      {"an unset variable", {}, {{"MOCK_ECHO_ENV", "NOPE"}}, "", "NOPE=", "", 0},
      {"a file", {}, {{"MOCK_CAT_FILE", file}}, "", "file content\n", "", 0},
      {"a missing file", {}, {{"MOCK_CAT_FILE", path("nope")}}, "", "", "", 0},
      {"a file that is not UTF-8", {}, {{"MOCK_CAT_FILE", path("binary")}}, "", "", "", 0},
      {"standard input",
       {},
       {{"MOCK_ECHO_STDIN", ""}},
       "line one\nline two",
       "line one\nline two",
       "",
       0},
      {"the file after a flag",
       {"--prompt-file", file, "--prompt-file", "other"},
       {{"MOCK_CAT_ARG_AFTER", "--prompt-file"}},
       "",
       "file content\n",
       "",
       0},
      {"a flag followed by a missing file",
       {"--prompt-file", path("nope")},
       {{"MOCK_CAT_ARG_AFTER", "--prompt-file"}},
       "",
       "",
       "",
       0},
      {"a flag at the end",
       {"--prompt-file"},
       {{"MOCK_CAT_ARG_AFTER", "--prompt-file"}},
       "",
       "",
       "",
       0},
      {"the PWD echo comes before the file echoes",
       {},
       {{"MOCK_CAT_FILE", file}, {"MOCK_ECHO_PWD", ""}, {"PWD", "/p"}},
       "",
       "PWD=/p",
       "",
       0},
  });
}

TEST_F(MockProbeTest, NativeGrandchildTicksAndPassesItsStatus) {
  const std::string ticks = path("ticks");
  struct Row {
    std::string name;
    std::string milliseconds;
    std::string ticks;
  };
  // The tick file gains one "x" per tick. Even a time too short for a full tick, or one that can't
  // be read as a number, gives one.
  const std::vector<Row> rows = {
      {"120 ms are two ticks", "120", "xx"},
      {"10 ms still tick once", "10", "x"},
      {"no number ticks once", "abc", "x"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Without the removal, ticks left by the row before could be counted again.
    std::filesystem::remove(ticks);
    const auto result = run_mock({}, {{"MOCK_NATIVE_GRANDCHILD_MS", row.milliseconds},
                                      {"MOCK_TICK_FILE", ticks},
                                      {"MOCK_STDOUT", "out"},
                                      {"MOCK_STDERR", "err"}});
    EXPECT_EQ(result.out, "out") << describe(result);
    EXPECT_EQ(result.err, "err");
    EXPECT_EQ(result.exit_code, 0);
    // The file is read right after run_mock returns, so the comparison holds only if the
    // grandchild has finished ticking before the mock exits.
    EXPECT_EQ(read_text(ticks), row.ticks);
  }
  // The override replaces the base PATH with the test's directory, which holds no programs. The
  // grandchild can't be found there, and the mock must report that through status 1 alone, with
  // nothing on standard error.
  const auto no_shell = run_mock({}, {{"MOCK_NATIVE_GRANDCHILD_MS", "50"}, {"PATH", m_dir}});
  EXPECT_EQ(no_shell.exit_code, 1) << describe(no_shell);
  EXPECT_EQ(no_shell.err, "");
}

}  // namespace
}  // namespace tallyforge::e2e
