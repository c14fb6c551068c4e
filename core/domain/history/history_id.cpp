#include "core/domain/history/history_id.hpp"

#include <algorithm>

namespace tallyforge::domain {

std::optional<HistoryId> parse_history_id(std::string_view text) {
  // The lenient UUID reader knows four spellings; comparing its canonical
  // rewrite with the input (letters lowered) keeps only the hyphenated one.
  const std::optional<support::Uuid> uuid = support::parse_uuid(text);
  if (!uuid) return std::nullopt;
  const std::string canonical = support::format_uuid(*uuid);
  const bool same = std::ranges::equal(canonical, text, [](char a, char b) {
    return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
  });
  if (!same) return std::nullopt;
  if (!uuid->has_rfc4122_variant()) return std::nullopt;
  if (uuid->version() < 1 || uuid->version() > 8) return std::nullopt;
  return HistoryId{*uuid};
}

std::string fmt_history_id(const HistoryId& id) { return support::format_uuid(id.uuid); }

}  // namespace tallyforge::domain
