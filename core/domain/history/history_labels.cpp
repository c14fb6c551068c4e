/*
 * Checks label pairs, reads them from text, and merges, compares and writes the resulting maps.
 * Text goes from parse_config_labels through parse_labels to parse_label, and both parse_label and
 * validate_labels leave the verdict to label_error, so pairs read from text and maps built
 * elsewhere meet the same rules. The functions share no state. merge_labels, labels_match and
 * write_labels check nothing and take their maps as they come.
 */
#include "core/domain/history/history_labels.hpp"

#include <vector>

#include "core/support/json/json_write.hpp"
#include "core/support/text/trim.hpp"
#include "core/support/text/utf8.hpp"

namespace tallyforge::domain {

namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_label_key(std::string_view key) {
  // The empty test must stay ahead of front(), which is undefined on an empty view. Bytes can
  // stand for characters in the length test because every accepted character is ASCII.
  if (key.empty() || key.size() > k_label_key_max || !is_ascii_alnum(key.front())) return false;
  for (const char c : key.substr(1)) {
    if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

std::string quoted_key_prefix(std::string_view key) {
  return "invalid history label `" + std::string(key) + "`: ";
}

}  // namespace

std::optional<std::string> label_error(std::string_view key, std::string_view value) {
  if (!is_label_key(key)) {
    return "invalid history label key `" + std::string(key) + "`: expected 1-" +
           std::to_string(k_label_key_max) +
           " ASCII letters, digits, `.`, `_`, or `-`, beginning with a letter or digit";
  }
  if (value.empty()) return quoted_key_prefix(key) + "value must not be empty";
  // Counted in code points, so 256 two-byte characters (512 bytes) still pass.
  if (support::count_code_points(value) > k_label_value_max) {
    return quoted_key_prefix(key) + "value exceeds " + std::to_string(k_label_value_max) +
           " characters";
  }
  for (const char32_t c : support::code_points(value)) {
    if (support::is_control(c))
      return quoted_key_prefix(key) + "value must not contain control characters";
  }
  return std::nullopt;
}

std::expected<std::pair<std::string, std::string>, std::string> parse_label(std::string_view text) {
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) {
    // Without "=" there is no key to name, so the message quotes the whole text.
    return std::unexpected(quoted_key_prefix(text) + "expected KEY=VALUE");
  }
  const std::string_view key = text.substr(0, equals);
  const std::string_view value = text.substr(equals + 1);
  if (auto error = label_error(key, value)) return std::unexpected(std::move(*error));
  return std::pair{std::string(key), std::string(value)};
}

std::expected<HistoryLabels, std::string> parse_labels(std::span<const std::string> values) {
  HistoryLabels labels;
  for (const std::string& value : values) {
    auto pair = parse_label(value);
    if (!pair) return std::unexpected(std::move(pair).error());
    labels.insert_or_assign(std::move(pair->first), std::move(pair->second));
  }
  return labels;
}

std::expected<HistoryLabels, std::string> parse_config_labels(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    // After the last comma, npos - start is still a huge count, which substr cuts to the end of
    // the text. "a=1," gives "a=1" and "", and the empty piece then fails for want of "=", as does
    // an empty text.
    const std::string_view piece = text.substr(start, comma - start);
    pieces.emplace_back(support::trim_white_space(piece));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return parse_labels(pieces);
}

std::expected<HistoryLabels, std::string> validate_labels(HistoryLabels labels) {
  for (const auto& [key, value] : labels) {
    if (auto error = label_error(key, value)) return std::unexpected(std::move(*error));
  }
  return labels;
}

HistoryLabels merge_labels(HistoryLabels base, const HistoryLabels& over) {
  for (const auto& [key, value] : over) base.insert_or_assign(key, value);
  return base;
}

// An empty `wanted` matches any labels, and extra labels in the record never prevent a match.
bool labels_match(const HistoryLabels& labels, const HistoryLabels& wanted) {
  for (const auto& [key, value] : wanted) {
    const auto found = labels.find(key);
    if (found == labels.end() || found->second != value) return false;
  }
  return true;
}

void write_labels(const HistoryLabels& labels, support::JsonWriter& out) {
  // An empty map still writes the key, with an empty object.
  out.key("labels").begin_object();
  for (const auto& [key, value] : labels) out.member(key, value);
  out.end_object();
}

}  // namespace tallyforge::domain
