#include "core/domain/interpret/output_values.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/domain/interpret/answer_text.hpp"
#include "core/domain/interpret/tool_call_parser.hpp"

namespace tallyforge::domain {
namespace {

TEST(OutputValues, BadBytesAreReadAsReplacementCharacters) {
  // A pretty-printed document and a stream line, each with a Latin-1 byte.
  std::string pretty = "{\n  \"result\": \"caf\xE9\"\n}\n";
  EXPECT_EQ(extract_answer_text(pretty, OutputFormat::json),
            (AnswerText{"caf\xEF\xBF\xBD", "json:result"}));
  std::string stream = "{\"type\":\"x\"}\n{\"result\":\"na\xEFve\"}\n";
  EXPECT_EQ(extract_answer_text(stream, OutputFormat::stream_json),
            (AnswerText{"na\xEF\xBF\xBDve", "stream-json:result"}));
}

TEST(OutputValues, DeeplyNestedValuesAreSkippedNotFollowed) {
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::string line =
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t","input":)" + deep +
      "}]}}";
  std::string output =
      line + "\n" + R"({"type":"assistant","message":{"content":[{"type":"text","text":"ok"}]}})" +
      "\n";
  std::optional<ParsedEvents> parsed = parse_output(output, OutputFormat::stream_json);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->events.size(), 1u);
  EXPECT_EQ(parsed->events[0].output, "ok");
  EXPECT_FALSE(parse_output_value(deep).has_value());
  EXPECT_TRUE(parse_output_value(std::string(512, '[') + std::string(512, ']')).has_value());
}

TEST(OutputValues, LinesAndTheWholeOutput) {
  OutputReading reading(" \xC2\xA0{\"a\":1}\r\n\nnot json\n[2]");
  ASSERT_EQ(reading.whole(), nullptr);
  std::vector<std::pair<std::size_t, bool>> seen;  // (line, exact)
  reading.for_each_line([&seen](const OutputLine& line) {
    if (line.value != nullptr) seen.emplace_back(line.number, line.exact);
  });
  // The first line needed a Unicode trim, so a stamped reading of it would not parse.
  EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, bool>>{{0, false}, {3, true}}));

  OutputReading single("\n  {\"a\":1}  \n");
  ASSERT_NE(single.whole(), nullptr);
  int values = 0;
  single.for_each_line([&values](const OutputLine& line) { values += line.value != nullptr; });
  EXPECT_EQ(values, 1);
}

// A NUL byte ends no JSON text: a line holding one is no value, whole or
// cut at the NUL, and the other lines are read as ever.
TEST(OutputValues, ALineWithANulByteIsNoValue) {
  using namespace std::string_literals;
  for (const std::string& line :
       {"{\"result\":\"a\"}\0{\"result\":\"b\"}"s, "[1]\0"s, "{\"a\":\"x\0\"}"s}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(parse_output_value(line).has_value());
    EXPECT_FALSE(parse_exact_value(line).has_value());
    const std::string output = line + "\n";
    OutputReading reading(output);
    EXPECT_EQ(reading.whole(), nullptr);
  }
  const std::string output = "{\"a\":1}\0\n{\"b\":2}\n"s;
  OutputReading two_lines(output);
  EXPECT_EQ(two_lines.whole(), nullptr);
  std::vector<std::size_t> values;
  two_lines.for_each_line([&values](const OutputLine& line) {
    if (line.value != nullptr) values.push_back(line.number);
  });
  EXPECT_EQ(values, std::vector<std::size_t>{1});
}

}  // namespace
}  // namespace tallyforge::domain
