/*
 * Checks how harness output in several JSON shapes becomes one numbered list of action events, and
 * which shape is named as its source. Small builders write the JSON of each shape, parse_output
 * reads the joined lines, and describe turns each event into a line of text that is compared with
 * the expected one. Starts and ends of a call are paired by id, so the builders reuse ids on
 * purpose. The last test feeds a ToolCallParser value by value, where open starts stay in the
 * parser between calls.
 */
#include "core/domain/interpret/tool_call_parser.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/unit/json_lines.hpp"

namespace tallyforge::domain {
namespace {

using nlohmann::json;

using test_support::lines;

// A compact summary of an event: kind, name, id, input, output, status.
std::string describe(const ActionEvent& event) {
  // Fields without a value are left out, so an exact match also proves that they are unset: "0
  // message output=Hi" has no name, id, input or status. Input is shown as JSON text and output as
  // a plain string, which is why quotes around an output matter.
  std::string text = std::to_string(event.index) + " " + event.kind.str();
  if (event.name) text += " name=" + event.name.str();
  if (event.tool_call_id) text += " id=" + event.tool_call_id.str();
  if (event.input) text += " input=" + std::string(event.input.text());
  if (event.output) text += " output=" + event.output.str();
  if (event.status) text += " status=" + std::string(support::enum_name(*event.status));
  return text;
}

// No result and a result without events both give an empty list, so callers that care must check
// has_value() themselves.
std::vector<std::string> describe_all(const std::optional<ParsedEvents>& parsed) {
  std::vector<std::string> out;
  if (parsed) {
    for (const ActionEvent& event : parsed->events) out.push_back(describe(event));
  }
  return out;
}

// The call id is the same each time, so two calls of this builder describe two states of one tool
// call. Keys in extra are merged into state and would replace a status given there.
json opencode_tool(std::string_view status, json extra = json::object()) {
  json part = {
      {"type", "tool"}, {"tool", "bash"}, {"callID", "c1"}, {"state", {{"status", status}}}};
  part["state"].update(extra);
  return {{"part", part}};
}

// The event name decides between start and end, while the item carries the id and the content.
json codex_event(std::string_view event, json item) {
  return {{"type", event}, {"item", std::move(item)}};
}

// Here the item sits under params and the tests use camelCase names such as exitCode, yet the
// events expected from it have the same snake_case names as those from codex_event.
json app_server(std::string_view method, json item) {
  return {{"method", method}, {"params", {{"item", std::move(item)}}}};
}

// Takes the array of content blocks, so one line can hold several events.
json assistant(json blocks) {
  return {{"type", "assistant"}, {"message", {{"content", std::move(blocks)}}}};
}

struct ParserCase {
  const char* name;
  std::string output;
  // Without a source, parse_output must return nothing. A source with an empty event list is a
  // different case: the shape was recognised but gave no event.
  std::optional<std::string> source;
  std::vector<std::string> events;
};

// Each row is a whole output read in one go, so starts that are still open at its end are flushed.
TEST(ToolCallParser, ShapesPairingAndNumbering) {
  json cmd_item = {
      {"id", "i1"}, {"type", "command_execution"}, {"command", "ls"}, {"exit_code", 0}};
  // A copy with the same id i1, where only the exit code differs and is a number but no integer.
  json fraction_item = cmd_item;
  fraction_item["exit_code"] = 1.5;
  // Streaming text that has a start time is held back until its end time appears, and a repeat of
  // the same part id adds nothing. A flushed start gets its number last, so "Working" is 0 and the
  // pending call 1. nlohmann::json sorts object keys, so editToolCall comes before readToolCall
  // although it is written second. When a codex start and end merge, the start's exit code 3 is
  // dropped, so no status follows from it. A result takes the name last seen for its id, "Read",
  // while the earlier call keeps "Old".
  const std::vector<ParserCase> cases = {
      {"blank output", "  \n\t", std::nullopt, {}},
      {"values of no known shape",
       lines({{{"type", "result"}, {"result", "hi"}}, json::array(), "s"}),
       std::nullopt,
       {}},
      {"opencode text still streaming, then finished, then repeated",
       lines(
           {{{"part", {{"id", "p1"}, {"type", "text"}, {"text", "Hi"}, {"time", {{"start", 1}}}}}},
            {{"part",
              {{"id", "p1"},
               {"type", "text"},
               {"text", "Hi"},
               {"time", {{"start", 1}, {"end", 2}}}}}},
            {{"part",
              {{"id", "p1"},
               {"type", "text"},
               {"text", "Hi"},
               {"time", {{"start", 1}, {"end", 2}}}}}}}),
       "stream-json:opencode-parts",
       {"0 message output=Hi"}},
      {"opencode running then completed, with a stray non-JSON line",
       lines({opencode_tool("running", {{"input", {{"command", "ls"}}}})}) + "not json\n" +
           lines({opencode_tool("completed", {{"output", "a.txt"}})}),
       "stream-json:opencode-parts",
       {R"(0 tool_call name=bash id=c1 input={"command":"ls"} output=a.txt)"}},
      {"opencode start that never ends is flushed last",
       lines({opencode_tool("pending"), {{"part", {{"type", "text"}, {"text", "Working"}}}}}),
       "stream-json:opencode-parts",
       {"0 message output=Working", "1 tool_call name=bash id=c1"}},
      {"cursor completed call, first qualifying key wins",
       lines({{{"type", "tool_call"},
               {"subtype", "completed"},
               {"call_id", "k"},
               {"tool_call",
                {{"readToolCall", {{"args", {{"path", "b"}}}}},
                 {"editToolCall",
                  {{"args", {{"path", "a"}}}, {"result", {{"success", {{"stdout", "ok"}}}}}}}}}}}),
       "stream-json:cursor-tool-calls",
       {R"(0 tool_call name=edit id=k input={"path":"a"} output=ok)"}},
      {"codex start and end merge; the start carries no exit code",
       lines(
           {codex_event(
                "item.started",
                {{"id", "i1"}, {"type", "command_execution"}, {"command", "ls"}, {"exit_code", 3}}),
            codex_event(
                "item.completed",
                {{"id", "i1"}, {"type", "command_execution"}, {"aggregated_output", "x"}})}),
       "stream-json:codex-items",
       {R"(0 tool_call name=command_execution id=i1 input={"command":"ls"} output=x)"}},
      {"codex exit code that is not an integer is dropped",
       lines(
           {codex_event("item.completed", fraction_item), codex_event("item.completed", cmd_item)}),
       "stream-json:codex-items",
       {R"(0 tool_call name=command_execution id=i1 input={"command":"ls"})",
        R"(1 tool_call name=command_execution id=i1 input={"command":"ls","exit_code":0} status=completed)"}},
      {"codex mcp result text keeps its quotes; collab input may be empty",
       lines({codex_event("item.completed", {{"type", "mcp_tool_call"}, {"result", "ok"}}),
              codex_event("item.completed", {{"type", "mcp_tool_call"},
                                             {"tool", "t"},
                                             {"error", {{"message", "bad"}}},
                                             {"result", 1}}),
              codex_event("item.completed", {{"type", "collab_tool_call"}})}),
       "stream-json:codex-items",
       {R"(0 tool_call name=mcp_tool_call output="ok")",
        "1 tool_call name=t output=bad status=failed",
        "2 tool_call name=collab_tool_call input={}"}},
      {"codex messages only when completed and not blank",
       lines({codex_event("item.started", {{"type", "agent_message"}, {"text", "x"}}),
              codex_event("item.completed", {{"type", "agent_message"}, {"text", "  "}}),
              codex_event("item.completed", {{"type", "reasoning"}, {"text", "think"}})}),
       "stream-json:codex-items",
       {"0 reasoning output=think"}},
      {"app-server item without events still names the shape",
       lines({app_server("item/completed", {{"type", "userMessage"}, {"text", "hi"}})}),
       "stream-json:codex-app-server-items",
       {}},
      {"app-server command and reasoning from content",
       lines({app_server(
                  "item/completed",
                  {{"type", "commandExecution"}, {"id", "x"}, {"command", "ls"}, {"exitCode", 0}}),
              app_server(
                  "item/completed",
                  {{"type", "reasoning"}, {"summary", json::array()}, {"content", {"a", "b"}}})}),
       "stream-json:codex-app-server-items",
       {R"(0 tool_call name=command_execution id=x input={"command":"ls","exit_code":0} status=completed)",
        "1 reasoning output=a\nb"}},
      {"user message keeps only its tool result; names are lent by id",
       lines({assistant({{{"type", "text"}, {"text", " "}},
                         {{"type", "tool_use"}, {"id", "t"}, {"name", "Old"}}}),
              assistant({{{"type", "tool_use"}, {"id", "t"}, {"name", "Read"}}}),
              {{"type", "user"},
               {"message",
                {{"content",
                  {{{"type", "text"}, {"text", "hi"}},
                   {{"type", "tool_result"},
                    {"tool_use_id", "t"},
                    {"content", {{{"text", "l1"}}, {{"text", "l2"}}}}}}}}}}}),
       "stream-json:content-blocks",
       {"0 tool_call name=Old id=t", "1 tool_call name=Read id=t",
        "2 tool_result name=Read id=t output=l1\nl2 status=completed"}},
      {"a string message content does not fall back to the outer content",
       lines({{{"message", {{"content", "text"}}},
               {"content", {{{"type", "tool_use"}, {"id", "z"}}}}}}),
       std::nullopt,
       {}},
      {"a second shape's events count, the first shape names the source",
       lines({codex_event("item.completed", {{"type", "reasoning"}, {"text", "r"}}),
              assistant({{{"type", "text"}, {"text", "done"}}})}),
       "stream-json:codex-items",
       {"0 reasoning output=r", "1 message output=done"}},
      {"a whole JSON array gives one value per element",
       json::array({assistant({{{"type", "text"}, {"text", "a"}}}),
                    assistant({{{"type", "text"}, {"text", "b"}}})})
           .dump(2),
       "stream-json:content-blocks",
       {"0 message output=a", "1 message output=b"}},
  };
  for (const ParserCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ParsedEvents> parsed = parse_output(c.output, OutputFormat::stream_json);
    // Both must agree before the source is read, since *c.source needs a value just as parsed
    // does.
    ASSERT_EQ(parsed.has_value(), c.source.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->events_source, *c.source);
    }
    // Compares the whole list, so a missing, extra or reordered event fails as well as a wrong
    // field.
    EXPECT_EQ(describe_all(parsed), c.events);
  }
}

// The part before the colon comes from the format passed in and the part after it from the shape
// found, so the same line gives different names.
TEST(ToolCallParser, SourceNamesTheOutputFormat) {
  std::string output = lines({assistant({{{"type", "text"}, {"text", "a"}}})});
  EXPECT_EQ(parse_output(output, OutputFormat::text)->events_source, "text:content-blocks");
  EXPECT_EQ(parse_output(output, OutputFormat::json)->events_source, "json:content-blocks");
}

// A start yields no event while the call is open; parse_output would flush it at the end, but
// collect_action_events keeps it waiting for its end.
TEST(ToolCallParser, LiveFeedingNeverFlushesStarts) {
  ToolCallParser parser;
  EXPECT_TRUE(collect_action_events(parser, opencode_tool("running")).empty());
  // The same id again updates the waiting start and does not add a second one, so the count stays
  // at one and the input becomes 1.
  EXPECT_TRUE(collect_action_events(parser, opencode_tool("running", {{"input", 1}})).empty());
  ASSERT_EQ(parser.pending_starts.size(), 1u);
  EXPECT_EQ(parser.pending_starts[0].input, json(1));
  // The end has no input of its own and takes the 1 from the stored start. The event is number 0,
  // because the two starts used up no number, and the summary shows no status although the state
  // says "error".
  std::vector<ActionEvent> done = collect_action_events(parser, opencode_tool("error"));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(describe(done[0]), "0 tool_call name=bash id=c1 input=1");
  // Emitting the call must also remove its start, or a later flush could report it twice.
  EXPECT_TRUE(parser.pending_starts.empty());
}

}  // namespace
}  // namespace tallyforge::domain
