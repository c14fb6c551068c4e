// The whole-output reading comes first because several dialects print one
// JSON document (possibly pretty-printed over many lines) while others print
// one value per line. For a stream the whole-text parse stops at the second
// value, so trying it costs about one line. When the trimmed output holds no
// line break, its only line is the whole text, and the whole value is reused
// for that line instead of being parsed again.
//
// Most lines are objects of strings and small integers, which a quick
// reader of our own takes (json_quick_read); it declines everything else,
// and nlohmann reads what it declined, so the values are nlohmann's either
// way. Invalid UTF-8 is rare (the run engine already decodes output
// lossily), so a text is parsed as it stands first and decoded only when
// that fails.
// The depth guard runs after a successful parse (nlohmann parses and frees
// iteratively; copying and writing a value recurse) and walks the value's
// containers, which are few next to its bytes.

#include "core/domain/interpret/output_values.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/support/json/json_quick_read.hpp"
#include "core/support/text/trim.hpp"
#include "core/support/text/unicode_text.hpp"
#include "core/support/text/utf8.hpp"

namespace tallyforge::domain {
namespace {

// Whether containers nest deeper than `limit` in the value, walked without
// recursion. A value of at most `limit` bytes cannot nest that deep.
bool deeper_than(const nlohmann::json& value, std::size_t text_size, std::size_t limit) {
  if (text_size <= limit) return false;
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending = {{&value, 1}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    if (depth > limit) return true;
    for (const nlohmann::json& child : *node) {
      if (child.is_structured()) pending.emplace_back(&child, depth + 1);
    }
  }
  return false;
}

std::optional<nlohmann::json> checked_depth(nlohmann::json value, std::string_view text) {
  if (deeper_than(value, text.size(), k_max_output_depth)) return std::nullopt;
  return value;
}

// Whether the parser could accept a text starting with `c`: a value's first
// byte, JSON's own white space, or the first byte of a byte order mark (which
// the parser skips). A failed parse costs the parser an error message, so
// plain text lines are turned away here. Sound for bytes that are not UTF-8
// too: decoding never turns a byte outside ASCII into one of these.
bool may_start_value(char c) noexcept {
  switch (c) {
    case '{':
    case '[':
    case '"':
    case '-':
    case 't':
    case 'f':
    case 'n':
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '\xEF':
      return true;
    default:
      return c >= '0' && c <= '9';
  }
}

// nlohmann's parser ends the text at a NUL byte, which would take
// "{...}\0anything" for the value before it. JSON text never holds a NUL (a
// string spells it "\u0000"), so a text with one is no JSON value.
bool holds_nul(std::string_view text) noexcept { return text.find('\0') != std::string_view::npos; }

// One line: lines that are not JSON are common (plain text output), so a
// failure costs no exception; only a failed line is checked for bad bytes.
std::optional<nlohmann::json> parse_trimmed(std::string_view trimmed) {
  if (trimmed.empty() || !may_start_value(trimmed.front()) || holds_nul(trimmed)) {
    return std::nullopt;
  }
  // The quick reader takes the common lines, within the depth limit; what it
  // declines goes to nlohmann, which judges every uncommon case.
  if (std::optional<nlohmann::json> quick = support::quick_read_json(trimmed, k_max_output_depth)) {
    return quick;
  }
  nlohmann::json value = nlohmann::json::parse(trimmed, nullptr, false);
  if (!value.is_discarded()) return checked_depth(std::move(value), trimmed);
  if (support::is_valid_utf8(trimmed)) return std::nullopt;
  std::string repaired = support::decode_lossy(trimmed);
  value = nlohmann::json::parse(repaired, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return checked_depth(std::move(value), repaired);
}

// The whole output: usually a stream, where parsing stops early at the
// second value. The error's position says how far the bytes were read, so
// only that prefix is checked for bad bytes, not the whole output.
std::optional<nlohmann::json> parse_whole(std::string_view trimmed) {
  if (trimmed.empty() || holds_nul(trimmed)) return std::nullopt;
  try {
    return checked_depth(nlohmann::json::parse(trimmed), trimmed);
  } catch (const nlohmann::json::parse_error& error) {
    std::size_t read = std::min<std::size_t>(error.byte, trimmed.size());
    if (support::is_valid_utf8(trimmed.substr(0, read))) return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return parse_trimmed(support::decode_lossy(trimmed));
}

bool is_json_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether trimming `text` down to `trimmed` removed only JSON white space.
bool trimmed_only_json_space(std::string_view text, std::string_view trimmed) noexcept {
  auto head = static_cast<std::size_t>(trimmed.data() - text.data());
  std::size_t tail = head + trimmed.size();
  for (std::size_t i = 0; i < head; ++i) {
    if (!is_json_space(text[i])) return false;
  }
  for (std::size_t i = tail; i < text.size(); ++i) {
    if (!is_json_space(text[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<nlohmann::json> parse_output_value(std::string_view text) {
  return parse_trimmed(support::trim_white_space(text));
}

std::optional<nlohmann::json> parse_exact_value(std::string_view text) {
  return parse_trimmed(text);
}

struct OutputReading::Impl {
  std::optional<nlohmann::json> whole;
  // The line that is the whole trimmed output, when there is only one.
  std::optional<std::size_t> whole_line;
};

OutputReading::OutputReading(std::string_view text)
    : m_text(text), m_impl(std::make_unique<Impl>()) {
  std::string_view trimmed = support::trim_white_space(text);
  m_impl->whole = parse_whole(trimmed);
  if (trimmed.find('\n') == std::string_view::npos) {
    auto start = static_cast<std::size_t>(trimmed.data() - text.data());
    m_impl->whole_line = static_cast<std::size_t>(
        std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(start), '\n'));
  }
}

OutputReading::~OutputReading() = default;

const nlohmann::json* OutputReading::whole() const noexcept {
  return m_impl->whole ? &*m_impl->whole : nullptr;
}

bool OutputReading::for_each_array_element(ValueVisitor fn) const {
  if (!m_impl->whole || !m_impl->whole->is_array()) return false;
  for (const nlohmann::json& element : *m_impl->whole) fn(element);
  return true;
}

void OutputReading::for_each_json_line(ValueVisitor fn) const {
  if (const nlohmann::json* value = whole()) {
    fn(*value);
    return;
  }
  for_each_line([fn](const OutputLine& line) {
    if (line.value != nullptr) fn(*line.value);
  });
}

void OutputReading::for_each_event_value(ValueVisitor fn) const {
  if (!for_each_array_element(fn)) for_each_json_line(fn);
}

void OutputReading::for_each_answer_value(ValueVisitor fn) const {
  if (for_each_array_element(fn)) return;
  for_each_line([fn](const OutputLine& line) {
    if (line.value != nullptr) fn(*line.value);
  });
}

void OutputReading::for_each_line(LineVisitor fn) const {
  std::string_view rest = m_text;
  std::size_t number = 0;
  while (!rest.empty()) {
    std::size_t newline = rest.find('\n');
    OutputLine line;
    line.number = number;
    line.bytes = rest.substr(0, newline);
    std::string_view trimmed = support::trim_white_space(line.bytes);
    std::optional<nlohmann::json> parsed;
    if (m_impl->whole_line == number) {
      line.value = whole();
    } else {
      parsed = parse_trimmed(trimmed);
      if (parsed) line.value = &*parsed;
    }
    line.exact = line.value != nullptr && trimmed_only_json_space(line.bytes, trimmed);
    fn(line);
    if (newline == std::string_view::npos) break;
    rest.remove_prefix(newline + 1);
    ++number;
  }
}

}  // namespace tallyforge::domain
