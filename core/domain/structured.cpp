/*
 * Turns free-form harness output into one JSON value checked against a JSON Schema. A schema text
 * is compiled first, and the compiled schema then goes with each answer into the extraction, which
 * prefers the structured_output member of a native result and otherwise searches the answer text.
 * That search runs from strict to loose: the whole text, the first fenced block, the first
 * bracketed span. The error strings it yields and the schema text can then be built into a retry
 * prompt. Text that does not parse comes back as an empty or error value, never as an exception,
 * and no state is kept between calls.
 */
#include "core/domain/structured.hpp"

#include <array>
#include <exception>

namespace tallyforge::domain {
namespace {

using nlohmann::json;

constexpr std::string_view k_fence = "```";

// The byte length of the Unicode White_Space character starting at `at`, or 0.
std::size_t white_space_at(std::string_view text, std::size_t at) {
  // Reading past the end gives 0, which fits no pattern below, so a multi-byte character cut off
  // at the end of the text simply counts as no white space.
  const auto byte = [&](std::size_t i) {
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0U;
  };
  const unsigned first = byte(0);
  if ((first >= 0x09 && first <= 0x0D) || first == 0x20) return 1;
  if (first == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (first == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;  // U+1680
  if (first == 0xE2 && byte(1) == 0x80) {
    const unsigned third = byte(2);
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((third >= 0x80 && third <= 0x8A) || third == 0xA8 || third == 0xA9 || third == 0xAF) return 3;
  }
  if (first == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;  // U+205F
  if (first == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Tries suffixes of one, two and three bytes and accepts one only when a single white space
// character fills it exactly. `length` is written only on success.
bool ends_with_white_space(std::string_view text, std::size_t& length) {
  for (std::size_t size = 1; size <= 3 && size <= text.size(); ++size) {
    if (white_space_at(text, text.size() - size) == size) {
      length = size;
      return true;
    }
  }
  return false;
}

std::string_view trim(std::string_view text) {
  while (const std::size_t length = white_space_at(text, 0)) text.remove_prefix(length);
  std::size_t length = 0;
  while (ends_with_white_space(text, length)) text.remove_suffix(length);
  return text;
}

// Every run of white space as one space, none at the ends.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  // A space is owed rather than written until the next visible byte arrives. A run at the start
  // owes nothing because `out` is still empty, and one at the end is never paid: " a \n b "
  // becomes "a b".
  bool pending_space = false;
  for (std::size_t at = 0; at < text.size();) {
    if (const std::size_t length = white_space_at(text, at)) {
      pending_space = !out.empty();
      at += length;
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += text[at++];
  }
  return out;
}

// A literal `null` gives a present optional holding a JSON null, so callers can tell it from text
// that does not parse. Trailing text after the value makes the whole parse fail.
std::optional<json> parse_whole(std::string_view text) {
  try {
    return json::parse(text.begin(), text.end());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Where the bracketed value starting at text[0] ends (one past its closing
// bracket), counting brackets outside strings; npos when it never closes.
std::size_t bracketed_end(std::string_view text) {
  // Both bracket kinds share one depth, so a mismatched pair such as `[}` also counts as closed;
  // the parse that follows refuses it. For `{"a":"}"} x` the brace inside the string is skipped
  // and the result is 9.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // The escaped character is skipped too, so `\"` does not end the string.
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

// The JSON reader's message without nlohmann's "[json.exception...] " tag.
std::string reader_message(const std::exception& error) {
  std::string_view message = error.what();
  if (message.starts_with("[json.exception.")) {
    if (const auto close = message.find("] "); close != std::string_view::npos) message.remove_prefix(close + 2);
  }
  return std::string(message);
}

}  // namespace

std::expected<CompiledSchema, SchemaCompileError> compile_schema(std::string_view text) {
  json schema;
  try {
    schema = json::parse(text.begin(), text.end());
  } catch (const std::exception& error) {
    return std::unexpected(SchemaCompileError{"schema is not valid JSON: " + reader_message(error)});
  }
  auto validator = support::JsonSchema::compile(schema);
  if (!validator) {
    return std::unexpected(SchemaCompileError{"not a valid JSON Schema: " + validator.error().message});
  }
  std::string schema_text;
  // dump throws on a string that is not valid UTF-8, and the source text then stands in as given.
  // Otherwise the text is the compact form, without the source's line breaks. It has to be taken
  // before `schema` is moved away below.
  try {
    schema_text = schema.dump();
  } catch (const std::exception&) {
    schema_text = std::string(text);
  }
  return CompiledSchema{std::move(schema_text), std::move(*validator), std::move(schema)};
}

StructuredAnswer extract_structured_answer(const CompiledSchema& schema, bool native,
                                           std::string_view answer, std::string_view stdout_text) {
  std::optional<json> value;
  if (native) {
    // Only a single result object counts; a stream of lines, a missing or a
    // null member all leave the answer text to search.
    auto output = parse_whole(trim(stdout_text));
    if (output && output->is_object()) {
      const auto member = output->find("structured_output");
      if (member != output->end() && !member->is_null()) value = std::move(*member);
    }
  }
  if (!value) value = json_from_text(answer);
  if (!value) return StructuredAnswer{{std::string(k_no_json_value)}, std::nullopt};
  // A value that breaks the schema is still returned beside its errors. An empty error list
  // together with a value therefore means the answer conforms.
  StructuredAnswer result;
  for (const auto& error : schema.validator.validate(*value)) result.errors.push_back(support::describe(error));
  result.value = std::move(value);
  return result;
}

// A bare scalar such as `42` is accepted only when it is the whole text or the whole fenced block,
// since the looser search starts at a bracket. A fence without a line break or a closing fence is
// passed over, and the search falls back to the full text.
std::optional<json> json_from_text(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return std::nullopt;
  if (auto whole = parse_whole(trimmed)) return whole;
  if (const auto open = trimmed.find(k_fence); open != std::string_view::npos) {
    const std::string_view after = trimmed.substr(open + k_fence.size());
    // The rest of the fence's line is its info string ("json").
    if (const auto newline = after.find('\n'); newline != std::string_view::npos) {
      const std::string_view block = after.substr(newline + 1);
      if (const auto close = block.find(k_fence); close != std::string_view::npos) {
        const std::string_view inner = trim(block.substr(0, close));
        if (auto fenced = parse_whole(inner)) return fenced;
        if (auto embedded = first_embedded_json(inner)) return embedded;
      }
    }
  }
  return first_embedded_json(trimmed);
}

// Only the first opening bracket is tried. `see {"a":1}.` gives the object, while `[note] {"a":1}`
// gives nothing, because `[note]` is not JSON and no later bracket is looked at.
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
  // An empty error list is taken to mean that no value was found, so the prompt still states a
  // reason.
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
