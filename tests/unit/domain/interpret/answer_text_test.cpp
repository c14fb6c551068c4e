/*
 * Tabulates how the answer text is picked from a harness's output, and which label says where it
 * was found. Each row gives an output format, the raw output and the expected pair, and one loop
 * runs them all through extract_answer_text. Outputs of several events are built with the shared
 * lines helper, so the rows show both which source has precedence and which of several events
 * counts.
 */
#include "core/domain/interpret/answer_text.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/unit/json_lines.hpp"

namespace tallyforge::domain {
namespace {

using nlohmann::json;

using test_support::lines;

// The extra pair of braces around the text block makes content an array holding one object;
// without it nlohmann::json would build a plain object.
json assistant_text(std::string_view text) {
  return {{"type", "assistant"}, {"message", {{"content", {{{"type", "text"}, {"text", text}}}}}}};
}

TEST(AnswerText, RulesPerOutputFormat) {
  struct Case {
    const char* name;
    OutputFormat format;
    std::string output;
    std::optional<AnswerText> answer;
  };
  // On a single line this shape yields content-blocks:text, as an earlier row shows. Printed with
  // dump(2) it spreads over several lines, and then no answer is expected.
  json pretty_blocks = {{"message", {{"content", {{{"type", "text"}, {"text", "hidden"}}}}}}};
  // In the text format the output is trimmed, and whitespace alone is no answer. For JSON a blank
  // result counts as missing and the text member is tried next, while joined parts keep their
  // outer spaces: " a" and "b " give " a\nb ". Among several results or agent messages the last
  // one counts, but a blank text block does not displace an earlier one. A message with the user
  // role never supplies the answer, even when nothing else is there.
  const std::vector<Case> cases = {
      {"text: blank output", OutputFormat::text, " \n\t\n", std::nullopt},
      {"text: trimmed", OutputFormat::text, "  word \n", AnswerText{"word", "raw"}},
      {"json: result wins over text", OutputFormat::json, R"({"text":"t","result":"r"})",
       AnswerText{"r", "json:result"}},
      {"json: blank result passes to text", OutputFormat::json, R"({"result":" ","text":"t"})",
       AnswerText{"t", "json:text"}},
      {"json: a bare string", OutputFormat::json, R"("hello")", AnswerText{"hello", "json:string"}},
      {"json: a message object falls to content blocks", OutputFormat::json,
       json{{"message", {{"content", {{{"type", "text"}, {"text", "block"}}}}}}}.dump(),
       AnswerText{"block", "content-blocks:text"}},
      {"json: part lines joined, untrimmed; reasoning parts left out", OutputFormat::json,
       lines({{{"part", {{"type", "text"}, {"text", " a"}}}},
              {{"part", {{"type", "reasoning"}, {"text", "r"}}}},
              {{"part", {{"type", "text"}, {"text", "b "}}}}}),
       AnswerText{" a\nb ", "json:opencode-parts"}},
      {"json: the last agent message", OutputFormat::json,
       lines(
           {{{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", "one"}}}},
            {{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", "two"}}}}}),
       AnswerText{"two", "json:codex-agent-message"}},
      {"json: pretty object without answer members", OutputFormat::json, pretty_blocks.dump(2),
       std::nullopt},
      {"stream-json: result beats content blocks", OutputFormat::stream_json,
       lines({assistant_text("draft"), {{"type", "result"}, {"result", "final"}}}),
       AnswerText{"final", "stream-json:result"}},
      {"stream-json: content blocks alone", OutputFormat::stream_json,
       lines({assistant_text("draft")}), AnswerText{"draft", "content-blocks:text"}},
      {"stream-json: another answer key", OutputFormat::stream_json, lines({{{"text", "plain"}}}),
       AnswerText{"plain", "stream-json:text"}},
      {"stream-json: the second of two results", OutputFormat::stream_json,
       lines({{{"result", "1"}}, {{"result", "2"}}}), AnswerText{"2", "stream-json:result"}},
      {"the user's side is no answer", OutputFormat::stream_json,
       lines({assistant_text("kept"),
              {{"type", "user"},
               {"message",
                {{"role", "user"},
                 {"content", {{{"type", "text"}, {"text", "[Request interrupted by user]"}}}}}}}}),
       AnswerText{"kept", "content-blocks:text"}},
      {"an echoed prompt alone gives no answer", OutputFormat::stream_json,
       lines(
           {{{"message", {{"role", "user"}, {"content", {{{"type", "text"}, {"text", "hi"}}}}}}}}),
       std::nullopt},
      {"blank text blocks keep the earlier text", OutputFormat::stream_json,
       lines({assistant_text("kept"), assistant_text("  ")}),
       AnswerText{"kept", "content-blocks:text"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the text together with its source label, so a right text found by the wrong rule
    // still fails; nullopt stands for no answer.
    EXPECT_EQ(extract_answer_text(c.output, c.format), c.answer);
  }
}

}  // namespace
}  // namespace tallyforge::domain
