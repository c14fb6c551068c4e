// `run --stream`: each event of the live turn is printed while the harness
// runs, then the result (a JSON result line, or an empty line and the text
// report).
#include <gtest/gtest.h>

#include "tests/e2e/run_fixture.hpp"

namespace tallyforge::e2e {
namespace {

using nlohmann::json;
using RunStream = RunTest;

// A Codex turn with one shell command and a closing message, printed line by
// line.
const std::string k_turn =
    R"({"type":"item.started","item":{"id":"c1","type":"command_execution","command":"ls"}})"
    "\n"
    R"({"type":"item.completed","item":{"id":"c1","type":"command_execution","command":"ls","exit_code":0,"aggregated_output":"a"}})"
    "\n"
    R"({"type":"item.completed","item":{"id":"m1","type":"agent_message","text":"done"}})"
    "\n";

// Must stay below k_turn: objects in one translation unit are initialized in order of definition,
// and this one reads that string.
const Env k_streamed = {{"MOCK_STDOUT", k_turn}, {"MOCK_STREAM_DELAY_MS", "0"}};

TEST_F(RunStream, JsonLinesThenTheResultLine) {
  for (const char* format : {"--compact", "json"}) {
    SCOPED_TRACE(format);
    Args args = {"run",   "--stream", "--harness", "codex", "--mock-harness",
                 "codex", "--prompt", "hi"};
    // --compact is a flag by itself, while json is a value that needs --format before it; both
    // must give the same kind of lines.
    if (std::string(format) == "json") {
      args.insert(args.end(), {"--format", "json"});
    } else {
      args.push_back(format);
    }
    const ProcessResult result = run(args, k_streamed);
    ASSERT_EQ(result.exit_code, 0) << describe(result);
    const std::vector<std::string> lines = lines_of(result.out);
    // At least one event and the result. This also guards lines.back() below, which is undefined
    // on an empty vector.
    ASSERT_GE(lines.size(), 2u) << describe(result);
    std::vector<std::string> kinds;
    // Stops before the last line, the result: with 4 lines, i runs from 0 to 2. A bound of size()
    // - 1 would wrap around for an empty vector.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      const json line = json::parse(lines[i]);
      EXPECT_EQ(line["type"], "event");
      kinds.push_back(line["event"]["kind"].get<std::string>());
    }
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "tool_call"), kinds.end());
    const json last = json::parse(lines.back());
    EXPECT_EQ(last["type"], "result");
    EXPECT_EQ(last["report"]["results"][0]["text"], "done");
    EXPECT_EQ(last["report"]["fallback"]["ran"], "codex");
  }
}

TEST_F(RunStream, TextEventLinesThenTheReport) {
  const ProcessResult result =
      run({"run", "--stream", "--harness", "codex", "--mock-harness", "codex", "--prompt", "hi"},
          k_streamed);
  ASSERT_EQ(result.exit_code, 0) << describe(result);
  // The first newline ends the last event line and the second is the empty line. For "$
  // ls\n\ncodex" gap is 4, so events is "$ ls\n" and the search for the report starts at 4, where
  // a "codex" among the events cannot satisfy it.
  const std::size_t gap = result.out.find("\n\n");
  ASSERT_NE(gap, std::string::npos) << result.out;
  const std::string events = result.out.substr(0, gap + 1);
  EXPECT_NE(events.find("$ ls"), std::string::npos) << events;
  // A brace would mean JSON among the text lines; the turn's own command, output and message hold
  // none.
  EXPECT_EQ(events.find('{'), std::string::npos) << events;
  EXPECT_NE(result.out.find("codex", gap), std::string::npos);

  // Without any event there is no empty line before the report.
  const ProcessResult quiet =
      run({"run", "--stream", "--harness", "goose", "--mock-harness", "goose", "--prompt", "hi"});
  ASSERT_EQ(quiet.exit_code, 0) << describe(quiet);
  EXPECT_FALSE(quiet.out.starts_with("\n"));
}

TEST_F(RunStream, ClosedStandardOutputEndsWithTheWriteError) {
  // this-> is needed because the local spec hides the member of that name already within its own
  // initializer.
  ProcessSpec spec = this->spec({"run", "--stream", "--compact", "--harness", "codex",
                                 "--mock-harness", "codex", "--prompt", "hi"},
                                k_streamed);
  spec.broken_stdout = true;
  const ProcessResult result = run_process(spec);
  EXPECT_EQ(result.exit_code, 2) << describe(result);
  EXPECT_TRUE(result.err.starts_with("tallyforge: could not write to stdout: ")) << result.err;
}

}  // namespace
}  // namespace tallyforge::e2e
