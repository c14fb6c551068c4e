/*
 * Finds the reply in a harness's output by collecting candidates while the output is walked and
 * choosing among them at the end. AnswerScanner keeps one candidate per rule: later finds replace
 * earlier ones, except for the part texts, which add up. extract_answer_text feeds each parsed
 * line to on_line, and either those lines or the elements of a whole-output array to on_value.
 * finish must come last, since it ranks what was collected and builds the source label.
 * content_block_text applies the content-block rule alone, whatever the format.
 */
#include "core/domain/interpret/answer_text.hpp"

#include <nlohmann/json.hpp>

#include "core/domain/interpret/output_values.hpp"
#include "core/support/json/json_access.hpp"
#include "core/support/text/trim.hpp"
#include "core/support/text/unicode_text.hpp"

namespace tallyforge::domain {
namespace {

using namespace support::json_access;

// Returns the string inside the value, not a copy and not trimmed, so it lives only as long as the
// value does. A missing member, another type and a blank text all give null.
const std::string* non_blank_string(const Json* value) {
  const std::string* text = as_string(value);
  return text != nullptr && !support::is_blank(*text) ? text : nullptr;
}

// No texts give an empty string, which the callers take as "no answer here".
std::string join_lines(const std::vector<std::string_view>& texts) {
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined.append(texts[i]);
  }
  return joined;
}

// The block list of a value for the content-block rule, or null. The user's
// side of the conversation, as a harness echoes it (the prompt, tool
// results, Claude Code's "[Request interrupted by user]"), is never the
// model's answer.
const Json* block_list(const Json& value) {
  if (!value.is_object()) return nullptr;
  const Json* message = member(value, "message");
  if (member_is(value, "type", "user") ||
      (is_object(message) && member_is(*message, "role", "user"))) {
    return nullptr;
  }
  const Json* blocks = nullptr;
  // A "content" inside "message" wins over one beside it, even when it is not an array; the result
  // is then null, with no second try at the outer one.
  if (is_object(message) && member(*message, "content") != nullptr) {
    blocks = member(*message, "content");
  } else {
    blocks = member(value, "content");
  }
  return blocks != nullptr && blocks->is_array() ? blocks : nullptr;
}

}  // namespace

// These are labels that finish builds, so a change of wording there has to be made here too.
bool answer_from_result_record(std::string_view text_source) {
  return text_source == "json:result" || text_source == "stream-json:result";
}

std::optional<AnswerFromValue> answer_from_value(const nlohmann::json& value) {
  if (const std::string* text = non_blank_string(&value)) return AnswerFromValue{*text, "string"};
  if (!value.is_object()) return std::nullopt;
  // The order is the preference: {"text":"a","result":"b"} gives "b". A blank or non-string member
  // is passed over, so {"result":"","text":"a"} gives "a". The returned key refers to a literal
  // and outlives the loop.
  for (std::string_view key : {"result", "text", "message", "output", "content", "response"}) {
    if (const std::string* text = non_blank_string(member(value, key))) {
      return AnswerFromValue{*text, key};
    }
  }
  return std::nullopt;
}

// The views point into `blocks`, which must outlive them. Order is kept, and anything but an array
// gives an empty list.
std::vector<std::string_view> collect_text_blocks(const nlohmann::json& blocks) {
  std::vector<std::string_view> texts;
  if (!blocks.is_array()) return texts;
  for (const Json& block : blocks) {
    if (!member_is(block, "type", "text")) continue;
    if (const std::string* text = non_blank_string(member(block, "text"))) texts.push_back(*text);
  }
  return texts;
}

void AnswerScanner::on_line(const nlohmann::json& value) {
  // Under json every text part is kept, because the reply may be spread over many lines; under
  // stream-json one line is taken as one complete answer.
  if (m_format == OutputFormat::json) {
    const Json* part = member(value, "part");
    if (is_object(part) && member_is(*part, "type", "text")) {
      if (const std::string* text = non_blank_string(member(*part, "text"))) {
        m_part_texts.push_back(*text);
      }
    }
  } else if (m_format == OutputFormat::stream_json) {
    if (std::optional<AnswerFromValue> answer = answer_from_value(value)) {
      // Kept apart from the last answer, so that a later line with, say, only a "text" member
      // cannot displace a result.
      if (answer->key == "result") m_result_text = std::string(answer->text);
      // Copies both texts, since the answer borrows from a line value that may be gone by the time
      // finish runs.
      m_last_answer.emplace(answer->text, answer->key);
    }
  }
}

void AnswerScanner::on_value(const nlohmann::json& value) {
  if (m_format == OutputFormat::text) return;
  if (m_format == OutputFormat::json && member_is(value, "type", "item.completed")) {
    const Json* item = member(value, "item");
    if (is_object(item) && member_is(*item, "type", "agent_message")) {
      if (const std::string* text = non_blank_string(member(*item, "text")))
        m_agent_message = *text;
    }
  }
  if (const Json* blocks = block_list(value)) {
    std::string joined = join_lines(collect_text_blocks(*blocks));
    // A message without text blocks, such as one holding only tool calls, leaves the earlier text
    // in place.
    if (!joined.empty()) m_block_text = std::move(joined);
  }
}

std::optional<AnswerText> AnswerScanner::finish(std::string_view stdout_text,
                                                const nlohmann::json* whole) {
  constexpr std::string_view k_blocks_source = "content-blocks:text";
  switch (m_format) {
    case OutputFormat::text: {
      std::string_view trimmed = support::trim_white_space(stdout_text);
      if (trimmed.empty()) return std::nullopt;
      return AnswerText{std::string(trimmed), "raw"};
    }
    case OutputFormat::json:
      // An output that is a single object answers directly: {"result":"done"} gives "done" with
      // the label "json:result". Only without such an answer are the candidates from the lines
      // tried.
      if (whole != nullptr) {
        if (std::optional<AnswerFromValue> answer = answer_from_value(*whole)) {
          return AnswerText{std::string(answer->text), "json:" + std::string(answer->key)};
        }
      }
      if (!m_part_texts.empty()) {
        std::vector<std::string_view> texts(m_part_texts.begin(), m_part_texts.end());
        return AnswerText{join_lines(texts), "json:opencode-parts"};
      }
      if (m_agent_message) return AnswerText{*m_agent_message, "json:codex-agent-message"};
      if (m_block_text) return AnswerText{*m_block_text, std::string(k_blocks_source)};
      return std::nullopt;
    case OutputFormat::stream_json:
      // The result record comes first, then the last message with text blocks, and last any other
      // answer member, labelled by its key, as in "stream-json:text".
      if (m_result_text) return AnswerText{*m_result_text, "stream-json:result"};
      if (m_block_text) return AnswerText{*m_block_text, std::string(k_blocks_source)};
      if (m_last_answer) {
        return AnswerText{m_last_answer->first, "stream-json:" + m_last_answer->second};
      }
      return std::nullopt;
  }
  // Reached only for a format value that the switch does not list.
  return std::nullopt;
}

std::optional<AnswerText> extract_answer_text(const OutputReading& reading, OutputFormat format) {
  AnswerScanner scanner(format);
  if (format != OutputFormat::text) {
    // Held as the pointer it is tested as, so the optimiser sees no null
    // reaching the loop (it cannot tell two calls of whole() agree).
    const Json* whole = reading.whole();
    const Json* array = whole != nullptr && whole->is_array() ? whole : nullptr;
    reading.for_each_line([&](const OutputLine& line) {
      if (line.value == nullptr) return;
      scanner.on_line(*line.value);
      // With a whole-output array its elements go to on_value below instead, so that no value is
      // offered twice.
      if (array == nullptr) scanner.on_value(*line.value);
    });
    if (array != nullptr) {
      for (const Json& element : *array) scanner.on_value(element);
    }
  }
  return scanner.finish(reading.text(), reading.whole());
}

std::optional<AnswerText> extract_answer_text(std::string_view stdout_text, OutputFormat format) {
  // Plain text needs no JSON reading, so no OutputReading is built for it.
  if (format == OutputFormat::text) return AnswerScanner(format).finish(stdout_text, nullptr);
  return extract_answer_text(OutputReading(stdout_text), format);
}

std::optional<AnswerText> content_block_text(std::string_view stdout_text) {
  OutputReading reading(stdout_text);
  // Owns its text, because the views from collect_text_blocks are tied to a value seen only during
  // the callback. The last message with text wins.
  std::optional<std::string> kept;
  reading.for_each_answer_value([&kept](const nlohmann::json& value) {
    if (const Json* blocks = block_list(value)) {
      std::string joined = join_lines(collect_text_blocks(*blocks));
      if (!joined.empty()) kept = std::move(joined);
    }
  });
  if (!kept) return std::nullopt;
  return AnswerText{std::move(*kept), "content-blocks:text"};
}

}  // namespace tallyforge::domain
