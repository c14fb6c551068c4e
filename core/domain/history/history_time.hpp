// Time as the run history spells it: the UTC day that names each dated index
// segment ("YYYY-MM-DD", read strictly with a year from 1000 to 9999), the
// strict UTC instant reader of history lines, the compact second
// "YYYYMMDDThhmmssZ" inside session ids, and the segment file names
// ("runs-2026-07-29.ndjson", "events-2026-07-29.ndjson") with their order.
//
// Leaves out: reading the clock (callers do) and the JSON reader's error
// wrapping. The readers fail with a small error value whose message() is the
// user's text (the command line shows parse_utc_date's as a usage error);
// parse_segment_name fails with nothing. Pure functions, safe on any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/support/time/utc_time.hpp"

namespace tallyforge::domain {

// One calendar day in UTC, as days since 1970-01-01 (that day is 0).
struct UtcDate {
  std::int64_t days = 0;

  friend auto operator<=>(const UtcDate&, const UtcDate&) = default;
};

struct UtcDateError {
  static constexpr std::string_view k_message =
      "must be a calendar date spelled YYYY-MM-DD (UTC), with a year from 1000 to 9999";
  std::string message() const { return std::string(k_message); }
};

// The offending input of parse_utc_instant, already made single-line.
struct UtcInstantError {
  std::string input;
  std::string message() const;
};

enum class SegmentKind : std::uint8_t { runs, events };

struct SegmentKey {
  SegmentKind kind = SegmentKind::runs;
  UtcDate date;

  friend bool operator==(const SegmentKey&, const SegmentKey&) = default;
};

using support::days_from_civil;

// Exactly 10 bytes "YYYY-MM-DD" of a real day with a year from 1000 to 9999.
std::expected<UtcDate, UtcDateError> parse_utc_date(std::string_view text);

// "YYYY-MM-DD", the year zero-padded to at least four characters.
std::string fmt_utc_date(UtcDate date);

// The day of the first 10 bytes of an instant text, when they are a date that
// parse_utc_date accepts and end on a character boundary.
std::optional<UtcDate> instant_date(std::string_view text);

// A UTC instant (zone "Z", "z" or a zero offset, fraction optional)
// normalized to "YYYY-MM-DDThh:mm:ssZ"; any other offset is refused.
std::expected<std::string, UtcInstantError> parse_utc_instant(std::string_view text);

// "must be an RFC 3339 UTC instant (`2026-07-29T12:00:00Z`), got `{input}`"
std::string fmt_instant_error(const UtcInstantError& error);

// "YYYYMMDDThhmmssZ" of a Unix second; negative values fall on earlier days.
std::string format_utc_compact(std::int64_t seconds);

// "runs-YYYY-MM-DD.ndjson" or "events-YYYY-MM-DD.ndjson".
std::string segment_name(SegmentKind kind, UtcDate date);
std::string segment_name(const SegmentKey& key);

// The key of a segment file name, or nothing for any other file name.
std::optional<SegmentKey> parse_segment_name(std::string_view name);

// The order of segment keys: their file names compared as byte strings, so
// every events segment comes before every runs segment, each kind by day.
// A strict weak order for std::stable_sort.
bool segment_key_less(const SegmentKey& a, const SegmentKey& b);

}  // namespace tallyforge::domain
