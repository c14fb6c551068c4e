// The mock's stdio app-server: what it answers to each request, what its
// turn script sends under each switch, what it logs, the overload decided by
// the attempt counter, and its start-up failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/mock_harness_fixture.hpp"

namespace tallyforge::e2e {
namespace {

// One conversation with a fresh log: the lines sent, what comes back, what
// is logged.
struct Exchange {
  // Goes into the failure trace, so a mismatch names the row it came from.
  std::string name;
  Env env;
  std::vector<std::string> input;  // each sent with "\n"
  std::vector<std::string> out;    // each expected with "\n"
  // Compared with the logged lines that do not start with "{". A row whose input has other kinds
  // of lines must use `full_log`, because those lines would turn up here as well.
  std::vector<std::string> log;    // lines beyond the input lines, in order; see `full_log`
  int status = 0;
  // Compared for equality, so the default requires that nothing is written to stderr.
  std::string err = "";
  // Takes the place of the `log` comparison; `log` is not looked at when this is set.
  std::vector<std::string> full_log = {};  // when not empty: the whole log
};

class MockAppServerTest : public MockHarnessTest {
 protected:
  // Runs one new mock process per row and hands it the whole input at once. Stdout is compared as
  // a single string, so the order of the frames and the order of keys within them both count. Only
  // the log is reset between rows: a file named in a row's environment, such as an attempt
  // counter, carries over to the next row.
  void expect_exchanges(const std::vector<Exchange>& rows) const {
    const std::string log = path("app-server.log");
    for (const Exchange& row : rows) {
      SCOPED_TRACE(row.name);
      // The mock appends to its log, so lines from the previous row would otherwise be read as
      // this row's. Removing a file that does not exist is no error, which covers the first row.
      std::filesystem::remove(log);
      Env env = row.env;
      env.emplace_back("MOCK_CODEX_APP_SERVER_LOG", log);
      std::string input;
      for (const std::string& line : row.input) input += line + "\n";
      std::string out;
      for (const std::string& line : row.out) out += line + "\n";
      const auto result = run_mock({"app-server"}, env, input);
      EXPECT_EQ(result.out, out) << describe(result);
      EXPECT_EQ(result.err, row.err);
      EXPECT_EQ(result.exit_code, row.status);
      // A log file that does not exist is treated like an empty one.
      const std::vector<std::string> logged = lines_of(read_text(log).value_or(""));
      if (!row.full_log.empty()) {
        EXPECT_EQ(logged, row.full_log);
      } else {
        std::vector<std::string> markers;
        for (const std::string& line : logged) {
          // Requests are logged as they came in and start with "{". Dropping them leaves the words
          // the mock adds itself, such as RESUME_UNADDRESSED.
          if (!line.starts_with("{")) markers.push_back(line);
        }
        EXPECT_EQ(markers, row.log);
      }
    }
  }
};

// The three items test how the prompt is put together: a text item, an image without text, and an
// item that has text but no type. The echo expected for it is "a" and "b" joined by a newline, so
// the image adds nothing and the untyped item still counts.
const std::string k_turn_start =
    R"({"id":3,"method":"turn/start","params":{"input":[{"text":"a","type":"text"},{"type":"image"},{"text":"b"}],"threadId":"mock-codex-thread"}})";
// Carries id 3 to match `k_turn_start`; a turn started under another id needs its answer written
// out in the row. Keys are in alphabetical order, because frames are compared as text.
const std::string k_turn_answer =
    R"({"id":3,"jsonrpc":"2.0","result":{"turn":{"id":"mock-codex-turn","status":"inProgress"}}})";
// The text is pasted into the JSON as it stands, so callers must pass it already escaped: "a\\nb"
// in C++ puts a backslash and an n into the frame, which JSON reads as a newline.
std::string delta(const std::string& text) {
  return R"({"jsonrpc":"2.0","method":"item/agentMessage/delta","params":{"delta":")" + text +
         R"(","itemId":"item_1"}})";
}
// Uses the same item id as `delta`, and needs its text escaped in the same way.
std::string item_completed(const std::string& text) {
  return R"({"jsonrpc":"2.0","method":"item/completed","params":{"item":{"id":"item_1","text":")" +
         text + R"(","type":"agentMessage"}}})";
}
const std::string k_turn_completed =
    R"({"jsonrpc":"2.0","method":"turn/completed","params":{"turnId":"mock-codex-turn"}})";
// Both ids must be the ones the mock gives out in its thread and turn answers; any other value is
// refused with an error frame.
const std::string k_interrupt =
    R"({"id":4,"method":"turn/interrupt","params":{"threadId":"mock-codex-thread","turnId":"mock-codex-turn"}})";
const std::string k_interrupt_answer = R"({"id":4,"jsonrpc":"2.0","result":{}})";
// Here the argument is a whole JSON value, not the inside of a string, so that an object can stand
// where the command string belongs. The thread and turn ids differ from the mock-codex ones in the
// other frames: the captured frame is expected with its own ids and times.
std::string tool_started(const std::string& command) {
  return R"({"emittedAtMs":1787718768954,"method":"item/started","params":{"item":{"aggregatedOutput":null,"command":)" +
         command +
         R"(,"commandActions":[{"command":"printf TFCAPTURE12345","type":"unknown"}],"cwd":"/tmp/tfcapture","durationMs":null,"exitCode":null,"id":"exec-8bdfb037-a11e-415d-9b77-728f3ae0789c","processId":"49681","source":"unifiedExecStartup","status":"inProgress","type":"commandExecution"},"startedAtMs":1787718768954,"threadId":"01a03c57-810a-7ed2-a96e-e5ec73c6b3b6","turnId":"01a03c57-836b-7221-999e-7c4e099b78a9"}})";
}
// The closing partner of `tool_started`: the same exec id and process id, now with output, an exit
// code and the status "completed".
std::string tool_completed(const std::string& command) {
  return R"({"emittedAtMs":1787718768954,"method":"item/completed","params":{"completedAtMs":1787718768954,"item":{"aggregatedOutput":"TFCAPTURE12345","command":)" +
         command +
         R"(,"commandActions":[{"command":"printf TFCAPTURE12345","type":"unknown"}],"cwd":"/tmp/tfcapture","durationMs":0,"exitCode":0,"id":"exec-8bdfb037-a11e-415d-9b77-728f3ae0789c","processId":"49681","source":"unifiedExecStartup","status":"completed","type":"commandExecution"},"threadId":"01a03c57-810a-7ed2-a96e-e5ec73c6b3b6","turnId":"01a03c57-836b-7221-999e-7c4e099b78a9"}})";
}
// The quotation marks inside the raw string are part of the value, as `tool_started` and
// `tool_completed` paste it in unquoted.
const std::string k_command = R"("/usr/bin/bash -lc 'printf TFCAPTURE12345'")";
const std::string k_bad_command = R"({"unexpected":"shape"})";
const std::string k_overload_error =
    R"({"jsonrpc":"2.0","method":"error","params":{"error":{"codexErrorInfo":"serverOverloaded","message":"The server is overloaded"},"willRetry":false}})";
// An overloaded turn still ends with turn/completed, but the frame carries a `turn` object with
// the error and the status "failed" instead of the bare `turnId` of `k_turn_completed`.
const std::string k_failed_turn =
    R"({"jsonrpc":"2.0","method":"turn/completed","params":{"turn":{"error":{"codexErrorInfo":"serverOverloaded","message":"The server is overloaded"},"id":"mock-codex-turn","status":"failed"}}})";

// Ids keep their value but not their spelling: {"z":[1],"a":null} comes back as
// {"a":null,"z":[1]}, with sorted keys. Refused resumes and interrupts give an error frame plus a
// marker in the log, and the mock reads on, as the valid request at the end of each of those rows
// shows. An accepted interrupt sends turn/completed after its answer even though no turn was
// started.
TEST_F(MockAppServerTest, RequestsAndIds) {
  expect_exchanges({
      {"ids are echoed as the JSON value they were; null when absent",
       {},
       {R"({"method":"initialize"})", R"({"id":"s","method":"initialize"})",
        R"({"method":"initialize","id":{"z":[1],"a":null}})",
        R"({"id":-7.5,"method":"initialize"})"},
       {R"({"id":null,"jsonrpc":"2.0","result":{}})", R"({"id":"s","jsonrpc":"2.0","result":{}})",
        R"({"id":{"a":null,"z":[1]},"jsonrpc":"2.0","result":{}})",
        R"({"id":-7.5,"jsonrpc":"2.0","result":{}})"},
       {}},
      {"other methods and lines that are not one JSON object give no frame, only their log line",
       {},
       {R"({"jsonrpc":"2.0","method":"initialized","params":{}})",
        R"({"id":5,"method":"thread/unsubscribe"})", R"({"id":5,"method":"Initialize"})",
        R"({"id":5,"method":7})", "", "plain words", R"({"id":1,"method":"initialize"} {})", "[1]",
        "with cr\r"},
       {},
       {},
       0,
       "",
       {R"({"jsonrpc":"2.0","method":"initialized","params":{}})",
        R"({"id":5,"method":"thread/unsubscribe"})", R"({"id":5,"method":"Initialize"})",
        R"({"id":5,"method":7})", "", "plain words", R"({"id":1,"method":"initialize"} {})", "[1]",
        "with cr"}},
      {"thread/start reports the requested model, else the default",
       {},
       {R"({"id":2,"method":"thread/start","params":{"model":"m-1"}})",
        R"({"id":2,"method":"thread/start","params":{"model":7}})"},
       {R"({"id":2,"jsonrpc":"2.0","result":{"model":"m-1","thread":{"id":"mock-codex-thread"}}})",
        R"({"id":2,"jsonrpc":"2.0","result":{"model":"mock-codex-default","thread":{"id":"mock-codex-thread"}}})"},
       {}},
      {"MOCK_CODEX_MODEL wins over the request, even when empty",
       {{"MOCK_CODEX_MODEL", ""}},
       {R"({"id":2,"method":"thread/start","params":{"model":"m-1"}})"},
       {R"({"id":2,"jsonrpc":"2.0","result":{"model":"","thread":{"id":"mock-codex-thread"}}})"},
       {}},
      {"MOCK_CODEX_OMIT_MODEL wins over MOCK_CODEX_MODEL",
       {{"CODEX_MOCK_OMIT_MODEL", ""}, {"MOCK_CODEX_MODEL", "x"}},
       {R"({"id":2,"method":"thread/resume","params":{"threadId":"old"}})"},
       {R"({"id":2,"jsonrpc":"2.0","result":{"thread":{"id":"old"}}})"},
       {}},
      {"thread/resume needs a non-empty thread id string",
       {},
       {R"({"id":2,"method":"thread/resume","params":{"threadId":""}})",
        R"({"id":"r","method":"thread/resume","params":{"threadId":5}})",
        R"({"id":2,"method":"thread/resume","params":{"threadId":"t-9","model":"m"}})"},
       {R"({"error":{"code":-32602,"message":"thread/resume requires a threadId"},"id":2,"jsonrpc":"2.0"})",
        R"({"error":{"code":-32602,"message":"thread/resume requires a threadId"},"id":"r","jsonrpc":"2.0"})",
        R"({"id":2,"jsonrpc":"2.0","result":{"model":"m","thread":{"id":"t-9"}}})"},
       {"RESUME_UNADDRESSED", "RESUME_UNADDRESSED"}},
      {"turn/interrupt must name the mock's thread and turn; no turn needs to be running",
       {},
       {R"({"id":4,"method":"turn/interrupt","params":{"threadId":"mock-codex-thread","turnId":"other"}})",
        R"({"id":4,"method":"turn/interrupt"})", k_interrupt},
       {R"({"error":{"code":-32602,"message":"invalid interrupt coordinates"},"id":4,"jsonrpc":"2.0"})",
        R"({"error":{"code":-32602,"message":"invalid interrupt coordinates"},"id":4,"jsonrpc":"2.0"})",
        k_interrupt_answer, k_turn_completed},
       {"INTERRUPT_MISADDRESSED", "INTERRUPT_MISADDRESSED"}},
  });
}

// The switches count by being set, not by their value: MOCK_CODEX_COMPLETE_TURN is "0" in one row
// and the turn still completes. In that row the second turn has no input items, so its echo is the
// empty string. In the dying row a third request is already waiting, and the missing answer to it
// shows that the mock stopped reading; its exit status is still 0.
TEST_F(MockAppServerTest, TurnScripts) {
  expect_exchanges({
      {"a plain turn stays open until the interrupt",
       {},
       {k_turn_start, k_interrupt},
       {k_turn_answer, delta("still working"), item_completed("still working"), k_interrupt_answer,
        k_turn_completed},
       {}},
      {"an echoed prompt joins the text items; the turn completes",
       {{"MOCK_CODEX_ECHO_PROMPT", ""}, {"MOCK_CODEX_COMPLETE_TURN", "0"}},
       {k_turn_start, R"({"id":5,"method":"turn/start","params":{}})"},
       {k_turn_answer, delta("a\\nb"), item_completed("a\\nb"), k_turn_completed,
        R"({"id":5,"jsonrpc":"2.0","result":{"turn":{"id":"mock-codex-turn","status":"inProgress"}}})",
        delta(""), item_completed(""), k_turn_completed},
       {}},
      {"the captured tool frames follow the agent message",
       {{"MOCK_CODEX_TOOL_EVENTS", ""}},
       {k_turn_start},
       {k_turn_answer, delta("still working"), item_completed("still working"),
        tool_started(k_command), tool_completed(k_command)},
       {}},
      {"started only, with the malformed command",
       {{"MOCK_CODEX_TOOL_EVENTS", ""},
        {"MOCK_CODEX_TOOL_STARTED_ONLY", ""},
        {"MOCK_CODEX_NON_STRING_COMMAND", ""}},
       {k_turn_start},
       {k_turn_answer, delta("still working"), item_completed("still working"),
        tool_started(k_bad_command)},
       {}},
      {"started only without the tool events sends no captured frame",
       {{"MOCK_CODEX_TOOL_STARTED_ONLY", ""}, {"MOCK_CODEX_OVERLOAD_AFTER_TOOL", ""}},
       {k_turn_start},
       {k_turn_answer, delta("still working"), item_completed("still working")},
       {}},
      {"a dying interrupt answers, logs and exits without reading on",
       {{"MOCK_CODEX_DIE_ON_INTERRUPT", ""}},
       {k_turn_start, k_interrupt, k_turn_start},
       {k_turn_answer, delta("still working"), item_completed("still working"), k_interrupt_answer},
       {"DIED_AFTER_INTERRUPT"}},
      {"overload attempts without an attempt file never overload",
       {{"MOCK_CODEX_OVERLOAD_ATTEMPTS", "+2"}},
       {k_turn_start},
       {k_turn_answer, delta("still working"), item_completed("still working")},
       {}},
  });
}

// The counter file outlives the processes, which is how one start differs from the next. With a
// limit of 1, the first process counts itself as attempt 1 and is overloaded at both of its turns;
// the second is attempt 2 and plays normally. The decision therefore belongs to the process, not
// to the turn, and the order of the rows matters.
TEST_F(MockAppServerTest, OverloadByAttempt) {
  const std::string attempts = path("attempts");
  // The echo and complete switches are on as well, so the rows show that an overload replaces the
  // agent message and that the normal script returns once the limit is passed.
  const Env overload = {{"MOCK_ATTEMPT_FILE", attempts},
                        {"CODEX_MOCK_OVERLOAD_ATTEMPTS", "1"},
                        {"MOCK_CODEX_ECHO_PROMPT", ""},
                        {"MOCK_CODEX_COMPLETE_TURN", ""}};
  // MOCK_CODEX_TOOL_EVENTS is left out on purpose: in an overloaded turn this switch alone brings
  // the captured frames, while without an overload it sends none.
  Env after_tool = overload;
  after_tool.emplace_back("MOCK_CODEX_OVERLOAD_AFTER_TOOL", "");
  expect_exchanges({
      {"the first process is overloaded at every turn",
       overload,
       {k_turn_start, k_turn_start},
       {k_turn_answer, k_overload_error, k_failed_turn, k_turn_answer, k_overload_error,
        k_failed_turn},
       {}},
      {"the second plays normal turns",
       overload,
       {k_turn_start},
       {k_turn_answer, delta("a\\nb"), item_completed("a\\nb"), k_turn_completed},
       {}},
  });
  // Starts the count again. Otherwise the next process would be attempt 3, above the limit of 1,
  // and would play a normal turn.
  std::filesystem::remove(attempts);
  expect_exchanges({
      {"after the tool, both captured frames come before the error",
       after_tool,
       {k_turn_start},
       {k_turn_answer, tool_started(k_command), tool_completed(k_command), k_overload_error,
        k_failed_turn},
       {}},
  });
  // One start since the removal, written as a bare number without a newline.
  EXPECT_EQ(read_text(attempts), "1");
}

TEST_F(MockAppServerTest, StartUpFailures) {
  const std::string prefix =
      "mock harness: MOCK_CODEX_OVERLOAD_ATTEMPTS must be an unsigned integer: ";
  const std::string attempts = path("attempts");
  struct Row {
    std::string value;
    std::string reason;
  };
  // The limit must fit an unsigned 32-bit integer: 4294967296 is 2^32, one more than the largest
  // value. Blanks and a minus sign are refused, whereas `TurnScripts` passes "+2" without an
  // error.
  const std::vector<Row> rows = {{" 2", "invalid digit"},
                                 {"-1", "invalid digit"},
                                 {"", "empty text"},
                                 {"4294967296", "too large"}};
  for (const Row& row : rows) {
    // The added quotes keep the empty value and the leading blank visible in the trace.
    SCOPED_TRACE("\"" + row.value + "\"");
    // A valid request is already waiting on stdin, so the empty stdout checked below means the
    // mock gave up before answering anything.
    const auto result = run_mock({"app-server"},
                                 {{"MOCK_CODEX_APP_SERVER_LOG", path("l")},
                                  {"MOCK_ATTEMPT_FILE", attempts},
                                  {"MOCK_CODEX_OVERLOAD_ATTEMPTS", row.value}},
                                 R"({"id":1,"method":"initialize"})"
                                 "\n");
    EXPECT_EQ(result.exit_code, 101);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, prefix + row.reason + "\n");
  }
  // Each failed start still used up an attempt.
  EXPECT_EQ(read_text(attempts), "4");

  // The parent directories do not exist and the mock does not create them, so opening the log
  // fails.
  const auto unopened =
      run_mock({"app-server"}, {{"MOCK_CODEX_APP_SERVER_LOG", path("missing/dir/log")}}, "");
  EXPECT_EQ(unopened.exit_code, 101);
  EXPECT_EQ(
      unopened.err,
      "mock harness: the mock app-server could not open its log: No such file or directory\n");
}

// Two processes in turn write to one log. The lines are not JSON, so they get no frame but are
// still logged, and the second start must keep what the first one wrote.
TEST_F(MockAppServerTest, LogIsPrivateAndAppended) {
  const std::string log = path("shared.log");
  for (int i = 0; i < 2; ++i) {
    const auto result = run_mock({"app-server"}, {{"MOCK_CODEX_APP_SERVER_LOG", log}},
                                 "line " + std::to_string(i) + "\n");
    EXPECT_EQ(result.exit_code, 0) << describe(result);
  }
  EXPECT_EQ(read_text(log), "line 0\nline 1\n");
  // Read and write for the owner only, and still so after the second process has opened the file.
  EXPECT_EQ(file_mode(log), 0600u);
}

}  // namespace
}  // namespace tallyforge::e2e
