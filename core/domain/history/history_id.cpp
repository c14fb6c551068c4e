#include "core/domain/history/history_id.hpp"

#include <array>
#include <cstdint>

namespace tallyforge::domain {
namespace {

// The value of each hexadecimal digit, -1 for every other byte.
constexpr std::array<std::int8_t, 256> k_hex_values = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  for (std::size_t i = 0; i < 10; ++i) values['0' + i] = static_cast<std::int8_t>(i);
  for (std::size_t i = 0; i < 6; ++i) {
    values['a' + i] = static_cast<std::int8_t>(10 + i);
    values['A' + i] = static_cast<std::int8_t>(10 + i);
  }
  return values;
}();

int hex_value(char c) noexcept { return k_hex_values[static_cast<unsigned char>(c)]; }

}  // namespace

std::optional<HistoryId> parse_history_id(std::string_view text) {
  // Only the hyphenated spelling, in either letter case; decoded here
  // directly because index readers call this for every line they read.
  if (text.size() != 36) return std::nullopt;
  support::Uuid uuid;
  std::size_t byte = 0;
  for (std::size_t at = 0; at < text.size();) {
    if (at == 8 || at == 13 || at == 18 || at == 23) {
      if (text[at] != '-') return std::nullopt;
      ++at;
      continue;
    }
    const int high = hex_value(text[at]);
    const int low = hex_value(text[at + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    uuid.bytes[byte++] = static_cast<std::uint8_t>(high << 4 | low);
    at += 2;
  }
  if (!uuid.has_rfc4122_variant()) return std::nullopt;
  if (uuid.version() < 1 || uuid.version() > 8) return std::nullopt;
  return HistoryId{uuid};
}

std::string fmt_history_id(const HistoryId& id) { return support::format_uuid(id.uuid); }

std::optional<UtcDate> minted_day(const HistoryId& id) {
  constexpr std::int64_t k_millis_per_day = 86'400'000;
  if (id.uuid.version() != 7) return std::nullopt;
  return UtcDate{static_cast<std::int64_t>(id.uuid.unix_millis()) / k_millis_per_day};
}

}  // namespace tallyforge::domain
