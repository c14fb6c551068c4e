// The final answer of an attempt: the text the harness gave as its reply,
// read from its whole standard output in the format it was asked to print,
// with a label (text_source) naming the rule that found it: "raw",
// "json:result" (or another answer key), "json:opencode-parts",
// "json:codex-agent-message", "content-blocks:text", "stream-json:result",
// "stream-json:text" and so on.
//
// Leaves out structured (JSON) answers, which are looked for inside this
// text elsewhere. No output is an error: anything unexpected only means "no
// answer". Pure; AnswerScanner is single-threaded.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/domain/config/setting_enums.hpp"

namespace tallyforge::domain {

class OutputReading;

struct AnswerText {
  std::string text;
  std::string text_source;

  bool operator==(const AnswerText&) const = default;
};

// Whether an answer was read from the "result" member of a harness's result
// record ("json:result" or "stream-json:result"), the record that also
// carries an error the harness reports in place of an answer.
bool answer_from_result_record(std::string_view text_source);

struct AnswerFromValue {
  std::string_view text;  // borrowed from the value
  std::string_view key;   // "string", "result", "text", "message", "output", "content", "response"
};

// A non-blank string value, or the first of an object's answer members that
// holds a non-blank string.
std::optional<AnswerFromValue> answer_from_value(const nlohmann::json& value);

// The texts of the blocks that are {"type":"text","text": non-blank}.
std::vector<std::string_view> collect_text_blocks(const nlohmann::json& blocks);

std::optional<AnswerText> content_block_text(std::string_view stdout_text);

std::optional<AnswerText> extract_answer_text(std::string_view stdout_text, OutputFormat format);
std::optional<AnswerText> extract_answer_text(const OutputReading& reading, OutputFormat format);

// The incremental form, for a reader that walks the output itself: every
// line value goes to on_line, every value of the output (the elements of a
// whole-output array, else the line values) to on_value.
class AnswerScanner {
 public:
  explicit AnswerScanner(OutputFormat format) : m_format(format) {}

  void on_line(const nlohmann::json& value);
  void on_value(const nlohmann::json& value);
  // `whole` is the whole output as one value, when it is one.
  std::optional<AnswerText> finish(std::string_view stdout_text, const nlohmann::json* whole);

 private:
  OutputFormat m_format;
  std::vector<std::string> m_part_texts;
  std::optional<std::string> m_agent_message;
  std::optional<std::string> m_block_text;
  std::optional<std::string> m_result_text;
  std::optional<std::pair<std::string, std::string>> m_last_answer;  // text, answer key
};

}  // namespace tallyforge::domain
