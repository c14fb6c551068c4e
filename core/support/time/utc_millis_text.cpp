#include "core/support/time/utc_millis_text.hpp"

#include <cstdint>
#include <ostream>

namespace tallyforge::support {
namespace {

// The instant of a text in the exact form format_utc_millis writes, for
// years 1970 to 9999; nothing for any other text. A date that does not
// exist (02-31) is read here and caught by the round-trip check.
std::optional<std::uint64_t> read_millis(std::string_view text) {
  constexpr std::string_view k_shape = "dddd-dd-ddTdd:dd:dd.dddZ";
  if (text.size() != k_shape.size()) return std::nullopt;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const bool digit = text[at] >= '0' && text[at] <= '9';
    if (k_shape[at] == 'd' ? !digit : text[at] != k_shape[at]) return std::nullopt;
  }
  auto number = [&](std::size_t from, std::size_t count) {
    std::uint32_t value = 0;
    for (std::size_t at = from; at < from + count; ++at) {
      value = value * 10 + static_cast<std::uint32_t>(text[at] - '0');
    }
    return value;
  };
  const std::uint32_t year = number(0, 4);
  if (year < 1970) return std::nullopt;
  const std::int64_t days = days_from_civil(year, number(5, 2), number(8, 2));
  const auto seconds = static_cast<std::uint64_t>(days) * 86400 + number(11, 2) * 3600ULL +
                       number(14, 2) * 60ULL + number(17, 2);
  return seconds * 1000 + number(20, 3);
}

}  // namespace

UtcMillisText::UtcMillisText(std::string text) {
  if (std::optional<std::uint64_t> millis = read_millis(text);
      millis && format_utc_millis(*millis) == text) {
    m_millis = *millis;
  } else {
    m_text = std::make_unique<std::string>(std::move(text));
  }
}

UtcMillisText::UtcMillisText(const UtcMillisText& other)
    : m_millis(other.m_millis),
      m_text(other.m_text != nullptr ? std::make_unique<std::string>(*other.m_text) : nullptr) {}

UtcMillisText& UtcMillisText::operator=(const UtcMillisText& other) {
  if (this != &other) *this = UtcMillisText(other);
  return *this;
}

UtcMillisText::UtcMillisText(std::optional<std::string> text) {
  if (text) *this = UtcMillisText(std::move(*text));
}

UtcMillisText UtcMillisText::from_millis(UnixMillis millis) {
  // From the year 10000 on the text has another shape, kept as text so that
  // a value read back from it compares equal.
  constexpr std::uint64_t k_year_10000 = 253402300800000;
  UtcMillisText time;
  if (millis < k_year_10000) {
    time.m_millis = static_cast<std::uint64_t>(millis);
  } else {
    time.m_text = std::make_unique<std::string>(format_utc_millis(millis));
  }
  return time;
}

std::string UtcMillisText::text() const {
  if (m_text != nullptr) return *m_text;
  if (m_millis != k_none) return format_utc_millis(m_millis);
  return {};
}

std::ostream& operator<<(std::ostream& out, const UtcMillisText& time) {
  if (!time.has_value()) return out << "nullopt";
  return out << time.text();
}

}  // namespace tallyforge::support
