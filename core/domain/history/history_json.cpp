// A history line is read in two passes. The strict reader parses the whole
// text first, so that every syntax error keeps the reader's own words and
// position. Only then does a small scanner walk the top-level value a second
// time to find where each member's value ends: the parsed value cannot say,
// and the line readers want their own errors (a bad id, a missing field) to
// point into the line the way the reader's errors do. The scanner can be
// simple because the text is known to be valid JSON by then.
//
// Repeated keys are allowed through the strict reader (a generic value holds
// one value per key) and sorted out here: when a top-level key repeats, each
// member's value is parsed again from its own slice, so that every reader
// sees every member and decides itself whether a repeat is an error (a
// second "kind" is, a second "length" only drops the locator).

#include "core/domain/history/history_json.hpp"

#include <set>

#include "core/support/json/json_read.hpp"
#include "core/support/json/json_write.hpp"
#include "core/support/text/utf8.hpp"

namespace tallyforge::domain {
namespace {

using Json = nlohmann::json;

bool is_json_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view text, std::size_t at) noexcept {
  while (at < text.size() && is_json_space(text[at])) ++at;
  return at;
}

// `at` is on the opening quote; the result is just past the closing one.
std::size_t skip_string(std::string_view text, std::size_t at) noexcept {
  for (++at; at < text.size(); ++at) {
    if (text[at] == '\\') {
      ++at;
    } else if (text[at] == '"') {
      return at + 1;
    }
  }
  return text.size();
}

std::size_t skip_value(std::string_view text, std::size_t at) noexcept {
  if (at >= text.size()) return at;
  if (text[at] == '"') return skip_string(text, at);
  if (text[at] == '{' || text[at] == '[') {
    std::size_t depth = 0;
    while (at < text.size()) {
      const char c = text[at];
      if (c == '"') {
        at = skip_string(text, at);
        continue;
      }
      ++at;
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return at;
    }
    return at;
  }
  while (at < text.size() && !is_json_space(text[at]) && text[at] != ',' && text[at] != '}' &&
         text[at] != ']') {
    ++at;
  }
  return at;
}

std::string json_string_text(std::string_view literal) {
  std::string_view inner = literal.substr(1, literal.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  std::expected<Json, support::JsonError> parsed = support::parse_json(literal);
  return parsed && parsed->is_string() ? parsed->get<std::string>() : std::string(inner);
}

Json parse_slice(std::string_view slice) {
  support::JsonReadOptions options;
  options.allow_duplicate_keys = true;
  std::expected<Json, support::JsonError> parsed = support::parse_json(slice, options);
  return parsed ? std::move(*parsed) : Json();
}

template <class T>
std::expected<T, support::JsonError> checked_string(const Json& value,
                                                    std::optional<T> (*check)(std::string_view),
                                                    std::string_view message) {
  if (!value.is_string()) {
    return std::unexpected(support::JsonError{json_invalid_type(value, "a string")});
  }
  std::optional<T> checked = check(value.get_ref<const std::string&>());
  if (!checked) return std::unexpected(support::JsonError{std::string(message)});
  return std::move(*checked);
}

// The text path: one JSON value, its check's error placed at its last byte.
template <class T>
std::expected<T, support::JsonError> checked_string_text(
    std::string_view text, std::expected<T, support::JsonError> (*from_json)(const Json&)) {
  std::expected<JsonLine, support::JsonError> line = JsonLine::read(text);
  if (!line) return std::unexpected(std::move(line).error());
  if (!line->is_object() && !line->is_array()) {
    std::expected<T, support::JsonError> read = from_json(line->scalar());
    if (!read) return std::unexpected(line->error_at_end(std::move(read).error().message));
    return read;
  }
  Json found = line->is_object() ? Json::object() : Json::array();
  return std::unexpected(line->error_at_end(json_invalid_type(found, "a string")));
}

std::optional<HistoryId> check_history_id(std::string_view text) { return parse_history_id(text); }

}  // namespace

std::expected<HistoryId, support::JsonError> history_id_from_json(const Json& value) {
  return checked_string<HistoryId>(value, check_history_id, k_history_id_json_error);
}

std::expected<SessionName, support::JsonError> session_name_from_json(const Json& value) {
  return checked_string<SessionName>(value, validate_session_name, k_session_name_json_error);
}

std::expected<BoundedText, support::JsonError> bounded_text_from_json(const Json& value) {
  return checked_string<BoundedText>(value, validate_bounded_text, k_bounded_text_json_error);
}

std::expected<HistoryId, support::JsonError> parse_history_id_json(std::string_view text) {
  return checked_string_text<HistoryId>(text, history_id_from_json);
}

std::expected<SessionName, support::JsonError> parse_session_name_json(std::string_view text) {
  return checked_string_text<SessionName>(text, session_name_from_json);
}

std::expected<BoundedText, support::JsonError> parse_bounded_text_json(std::string_view text) {
  return checked_string_text<BoundedText>(text, bounded_text_from_json);
}

support::JsonError utc_instant_error(const UtcInstantError& error) {
  return support::JsonError{fmt_instant_error(error)};
}

std::expected<std::string, std::string> json_text(const Json& value) {
  if (!value.is_string()) return std::unexpected(json_invalid_type(value, "a string"));
  return value.get<std::string>();
}

std::expected<std::uint64_t, std::string> json_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number < 0) return std::unexpected(json_invalid_value(value, "u64"));
    return static_cast<std::uint64_t>(number);
  }
  return std::unexpected(json_invalid_type(value, "u64"));
}

std::expected<HistoryLabels, std::string> json_labels(const Json& value) {
  if (!value.is_object()) return std::unexpected(json_invalid_type(value, "a map"));
  HistoryLabels labels;
  for (const auto& [key, label] : value.items()) {
    if (!label.is_string()) return std::unexpected(json_invalid_type(label, "a string"));
    labels.insert_or_assign(key, label.get<std::string>());
  }
  return validate_labels(std::move(labels));
}

std::expected<JsonLine, support::JsonError> JsonLine::read(std::string_view input) {
  JsonLine line;
  line.m_text = support::is_valid_utf8(input) ? std::string(input) : support::decode_lossy(input);
  const std::string_view text = line.m_text;
  support::JsonReadOptions options;
  options.allow_duplicate_keys = true;
  std::expected<Json, support::JsonError> parsed = support::parse_json(text, options);
  if (!parsed) return std::unexpected(std::move(parsed).error());

  std::size_t at = skip_space(text, 0);
  if (!parsed->is_object() && !parsed->is_array()) {
    line.m_scalar = std::move(*parsed);
    line.m_end = skip_value(text, at);
    return line;
  }
  const bool object = parsed->is_object();
  line.m_kind = object ? Kind::object : Kind::array;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  ++at;
  while (true) {
    at = skip_space(text, at);
    if (text[at] == '}' || text[at] == ']') break;
    Member member;
    if (object) {
      const std::size_t key_end = skip_string(text, at);
      member.key = json_string_text(text.substr(at, key_end - at));
      at = skip_space(text, key_end) + 1;  // past ':'
      at = skip_space(text, at);
    }
    const std::size_t value_end = skip_value(text, at);
    spans.emplace_back(at, value_end);
    member.end = value_end;
    line.m_members.push_back(std::move(member));
    at = skip_space(text, value_end);
    if (text[at] == ',') ++at;
  }
  line.m_end = at + 1;

  if (!object) {
    for (std::size_t i = 0; i < line.m_members.size(); ++i) {
      line.m_members[i].value = std::move((*parsed)[i]);
    }
    return line;
  }
  std::set<std::string_view> keys;
  bool repeated = false;
  for (const Member& member : line.m_members) repeated |= !keys.insert(member.key).second;
  for (std::size_t i = 0; i < line.m_members.size(); ++i) {
    Member& member = line.m_members[i];
    if (repeated) {
      member.value = parse_slice(text.substr(spans[i].first, spans[i].second - spans[i].first));
    } else {
      member.value = std::move((*parsed)[member.key]);
    }
  }
  return line;
}

support::JsonError JsonLine::error_at(const Member& member, std::string message) const {
  return json_error_after(m_text, member.end, std::move(message));
}

support::JsonError JsonLine::error_at_end(std::string message) const {
  return json_error_after(m_text, m_end, std::move(message));
}

support::JsonError json_error_after(std::string_view text, std::size_t consumed,
                                    std::string message) {
  consumed = std::min(consumed, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return support::JsonError{std::move(message), line, consumed - line_start};
}

}  // namespace tallyforge::domain
