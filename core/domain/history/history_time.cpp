/*
 * Turns calendar text into day counts and back with strict, byte-level checks, and builds on that
 * for instants and segment file names. Day parsing is the base: the instant-to-day reader and the
 * segment name parser both cut out ten bytes and hand them to it, so all three accept the same
 * dates. Instants pass a zone check here first, and only then go to the shared timestamp reader.
 * Formatting runs the other way, through civil time computed from seconds. No state is kept
 * between calls.
 */
#include "core/domain/history/history_time.hpp"

#include <array>
#include <initializer_list>
#include <limits>
#include <utility>

#include "core/domain/report/terminal_safe.hpp"
#include "core/support/text/utf8.hpp"
#include "core/support/time/timestamp.hpp"

namespace tallyforge::domain {
namespace {

constexpr std::string_view k_segment_extension = ".ndjson";
constexpr std::string_view k_runs_prefix = "runs-";
constexpr std::string_view k_events_prefix = "events-";

// Zone designators that mean UTC; any other offset is refused even though
// the lenient reader would apply it, so that history never stores a shifted
// wall-clock time.
constexpr std::array<std::string_view, 8> k_utc_designators = {
    "Z", "z", "+00", "-00", "+0000", "-0000", "+00:00", "-00:00"};

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Checks nothing itself: the caller must already know that both bytes exist and are ASCII digits.
std::uint32_t two_digits(std::string_view text, std::size_t offset) noexcept {
  return static_cast<std::uint32_t>((text[offset] - '0') * 10 + (text[offset + 1] - '0'));
}

// Century years count only when divisible by 400: 2000 is a leap year, 2100 is not.
bool is_leap_year(std::int64_t year) noexcept {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

std::uint32_t days_in_month(std::int64_t year, std::uint32_t month) noexcept {
  switch (month) {
    case 4:
    case 6:
    case 9:
    case 11:
      return 30;
    case 2:
      return is_leap_year(year) ? 29 : 28;
    default:
      return 31;
  }
}

// Clamps instead of multiplying when the product would not fit, since signed overflow is
// undefined. Day counts beyond about 1.07e14 either way therefore all give the same extreme
// second.
std::int64_t saturating_day_seconds(std::int64_t days) noexcept {
  constexpr std::int64_t k_limit = std::numeric_limits<std::int64_t>::max() / 86400;
  if (days > k_limit) return std::numeric_limits<std::int64_t>::max();
  if (days < -k_limit) return std::numeric_limits<std::int64_t>::min();
  return days * 86400;
}

void append_date(std::string& out, const support::CivilTime& time, bool dashes) {
  support::append_utc_year(out, time.year);
  if (dashes) out.push_back('-');
  support::append_two_digits(out, time.month);
  if (dashes) out.push_back('-');
  support::append_two_digits(out, time.day);
}

UtcInstantError instant_error(std::string_view input) {
  return UtcInstantError{single_line_text(input)};
}

}  // namespace

std::string UtcInstantError::message() const {
  return "must be an RFC 3339 UTC instant (`2026-07-29T12:00:00Z`), got `" + input + "`";
}

std::string fmt_instant_error(const UtcInstantError& error) { return error.message(); }

std::expected<UtcDate, UtcDateError> parse_utc_date(std::string_view text) {
  // The length test comes first, so the fixed offsets here and below stay in range.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::unexpected(UtcDateError{});
  for (const std::size_t i : std::initializer_list<std::size_t>{0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!is_digit(text[i])) return std::unexpected(UtcDateError{});
  }
  // Two pairs make the year: "2026" gives 20 * 100 + 26. Four digits cap it at 9999, so only the
  // lower bound needs testing below.
  std::int64_t year = two_digits(text, 0) * 100 + two_digits(text, 2);
  std::uint32_t month = two_digits(text, 5);
  std::uint32_t day = two_digits(text, 8);
  if (year < 1000 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) {
    return std::unexpected(UtcDateError{});
  }
  return UtcDate{days_from_civil(year, month, day)};
}

std::string fmt_utc_date(UtcDate date) {
  std::string out;
  out.reserve(10);
  append_date(out, support::civil_from_seconds(saturating_day_seconds(date.days)), true);
  return out;
}

std::optional<UtcDate> instant_date(std::string_view text) {
  // Only the first ten bytes are judged; whatever follows the date, even a malformed time, does
  // not matter here.
  if (text.size() < 10 || !support::is_char_boundary(text, 10)) return std::nullopt;
  std::expected<UtcDate, UtcDateError> date = parse_utc_date(text.substr(0, 10));
  if (!date) return std::nullopt;
  return *date;
}

std::expected<std::string, UtcInstantError> parse_utc_instant(std::string_view text) {
  // 19 is the length of "YYYY-MM-DDThh:mm:ss", the part before any fraction or zone.
  if (text.size() < 19 || !support::is_char_boundary(text, 19)) {
    return std::unexpected(instant_error(text));
  }
  std::size_t zone_start = 19;
  // Skips the fraction loosely to find the zone: in "2026-07-29T12:00:00.250Z" it stops at 23,
  // leaving "Z".
  while (zone_start < text.size() && (is_digit(text[zone_start]) || text[zone_start] == '.')) {
    ++zone_start;
  }
  std::string_view zone = text.substr(zone_start);
  bool utc = false;
  // The whole remainder must match, so a missing zone or trailing text is refused too.
  for (std::string_view designator : k_utc_designators) utc = utc || zone == designator;
  if (!utc) return std::unexpected(instant_error(text));

  std::optional<support::Timestamp> timestamp = support::parse_timestamp(text);
  if (!timestamp) return std::unexpected(instant_error(text));
  // Only whole seconds are passed on, so a fraction is dropped.
  return support::format_utc_seconds(timestamp->seconds);
}

std::string format_utc_compact(std::int64_t seconds) {
  support::CivilTime time = support::civil_from_seconds(seconds);
  std::string out;
  out.reserve(16);
  append_date(out, time, false);
  out.push_back('T');
  support::append_two_digits(out, time.hour);
  support::append_two_digits(out, time.minute);
  support::append_two_digits(out, time.second);
  out.push_back('Z');
  return out;
}

// A day outside years 1000 to 9999 still gets a name, but parse_segment_name will not read it
// back.
std::string segment_name(SegmentKind kind, UtcDate date) {
  std::string out(kind == SegmentKind::runs ? k_runs_prefix : k_events_prefix);
  out.append(fmt_utc_date(date)).append(k_segment_extension);
  return out;
}

std::string segment_name(const SegmentKey& key) { return segment_name(key.kind, key.date); }

std::optional<SegmentKey> parse_segment_name(std::string_view name) {
  // Guarantees a stem of at least five bytes, the length of "runs-"; the exact length is enforced
  // by the date parser.
  if (name.size() < k_segment_extension.size() + 5 || !name.ends_with(k_segment_extension)) {
    return std::nullopt;
  }
  std::string_view stem = name.substr(0, name.size() - k_segment_extension.size());
  for (auto [prefix, kind] : {std::pair{k_runs_prefix, SegmentKind::runs},
                              std::pair{k_events_prefix, SegmentKind::events}}) {
    if (!stem.starts_with(prefix)) continue;
    std::expected<UtcDate, UtcDateError> date = parse_utc_date(stem.substr(prefix.size()));
    if (date) return SegmentKey{kind, *date};
  }
  return std::nullopt;
}

// Comparing the kinds directly would put runs first, as the enum does. Text order matches day
// order only while years have four digits.
bool segment_key_less(const SegmentKey& a, const SegmentKey& b) {
  return segment_name(a) < segment_name(b);
}

}  // namespace tallyforge::domain
