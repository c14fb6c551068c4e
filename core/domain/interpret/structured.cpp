#include "core/domain/interpret/structured.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "core/domain/interpret/output_values.hpp"
#include "core/support/json/json_read.hpp"
#include "core/support/json/json_write.hpp"
#include "core/support/text/trim.hpp"
#include "core/support/text/utf8.hpp"

namespace tallyforge::domain {
namespace {

using nlohmann::json;

constexpr std::string_view k_fence = "```";

// Every run of white space as one space, none at the ends.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool pending_space = false;
  const auto characters = support::code_points(text);
  for (auto it = characters.begin(); it != characters.end(); ++it) {
    if (support::is_white_space(*it)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += it.bytes();
  }
  return out;
}

// An answer is harness output, so it is read as leniently as the rest of
// it: a repeated key keeps its last value and the nesting limit is the
// output's, not the strict reader's (which is for our own inputs).
std::optional<json> parse_whole(std::string_view text) { return parse_exact_value(text); }

// Where the bracketed value starting at text[0] ends (one past its closing
// bracket), counting brackets outside strings; npos when it never closes.
std::size_t bracketed_end(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && --depth == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::expected<CompiledSchema, SchemaCompileError> compile_schema(std::string_view text) {
  auto parsed = support::parse_json(text);
  if (!parsed) {
    return std::unexpected(
        SchemaCompileError{"schema is not valid JSON: " + parsed.error().text()});
  }
  json schema = std::move(*parsed);
  auto validator = support::JsonSchema::compile(schema);
  if (!validator) {
    return std::unexpected(
        SchemaCompileError{"not a valid JSON Schema: " + validator.error().message});
  }
  std::string schema_text = support::to_json_text(schema);
  return CompiledSchema{std::move(schema_text), std::move(*validator), std::move(schema)};
}

StructuredAnswer extract_structured_answer(const CompiledSchema& schema, bool native,
                                           std::string_view answer, std::string_view stdout_text) {
  return *extract_structured_answer(schema, native, answer, stdout_text, [] { return false; });
}

std::optional<StructuredAnswer> extract_structured_answer(const CompiledSchema& schema, bool native,
                                                          std::string_view answer,
                                                          std::string_view stdout_text,
                                                          support::StopCheck should_stop) {
  std::optional<json> value;
  if (native) {
    // Only a single result object counts; a stream of lines, a missing or a
    // null member all leave the answer text to search.
    auto output = parse_whole(support::trim_white_space(stdout_text));
    if (output && output->is_object()) {
      const auto member = output->find("structured_output");
      if (member != output->end() && !member->is_null()) value = std::move(*member);
    }
  }
  if (!value) value = json_from_text(answer);
  if (!value) return StructuredAnswer{{std::string(k_no_json_value)}, std::nullopt};
  auto errors = schema.validator.validate(*value, should_stop);
  if (!errors) return std::nullopt;
  StructuredAnswer result;
  for (const auto& error : *errors) result.errors.push_back(support::describe(error));
  result.value = std::move(value);
  return result;
}

std::optional<json> json_from_text(std::string_view text) {
  const std::string_view trimmed = support::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  if (auto whole = parse_whole(trimmed)) return whole;
  if (const auto open = trimmed.find(k_fence); open != std::string_view::npos) {
    const std::string_view after = trimmed.substr(open + k_fence.size());
    // The rest of the fence's line is its info string ("json").
    if (const auto newline = after.find('\n'); newline != std::string_view::npos) {
      const std::string_view block = after.substr(newline + 1);
      if (const auto close = block.find(k_fence); close != std::string_view::npos) {
        const std::string_view inner = support::trim_white_space(block.substr(0, close));
        if (auto fenced = parse_whole(inner)) return fenced;
        if (auto embedded = first_embedded_json(inner)) return embedded;
      }
    }
  }
  return first_embedded_json(trimmed);
}

std::optional<json> first_embedded_json(std::string_view text) {
  const auto start = text.find_first_of("[{");
  if (start == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(start);
  const auto end = bracketed_end(rest);
  if (end == std::string_view::npos) return std::nullopt;
  return parse_whole(rest.substr(0, end));
}

std::string retry_prompt(std::string_view schema_text, std::string_view previous,
                         const std::vector<std::string>& errors) {
  std::string error_text;
  if (errors.empty()) {
    error_text = "(" + std::string(k_no_json_value) + ")";
  }
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) error_text += "; ";
    error_text += errors[i];
  }
  return "Your previous response did not conform to the required JSON Schema. Previous response: " +
         collapse_white_space(previous) + " -- Validation errors: " + error_text +
         ". Respond again with ONLY a single JSON value that strictly conforms to this JSON Schema "
         "(no prose, no code fences): " +
         std::string(schema_text);
}

}  // namespace tallyforge::domain
