// Reading date-time text: the lenient RFC 3339-like reader that harness
// payloads, history lines and cache records go through, its normalizing
// writer, and the strict test for text already in the program's own
// millisecond form.
//
// Accepted: "YYYY-MM-DD", then "T", "t" or a space, then "hh:mm:ss", an
// optional "." with one or more digits, then a required zone: "Z", "z",
// "+hh", "+hhmm" or "+hh:mm" (or with "-"). The date must exist in the
// proleptic Gregorian calendar; a second of 60 is read as 59.
//
// Refusal is the absence of a result, never an error message: each caller
// words its own. Nothing throws (but std::bad_alloc), nothing allocates while
// reading; pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallyforge::support {

struct Timestamp {
  std::int64_t seconds = 0;  // Unix seconds, UTC
  std::uint32_t millis = 0;  // 0 to 999; further fraction digits are cut, never rounded

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// The instant of the text, or nothing when it does not follow the grammar.
std::optional<Timestamp> parse_timestamp(std::string_view text) noexcept;

// The offset in seconds of a zone designator (east of UTC positive), or
// nothing. Only the whole designator is accepted, nothing around it.
std::optional<std::int32_t> parse_utc_offset(std::string_view zone) noexcept;

// parse_timestamp, then format_utc_seconds of the instant: the milliseconds
// are dropped and the offset applied, so every accepted text comes out as
// "YYYY-MM-DDThh:mm:ssZ".
std::optional<std::string> normalize_timestamp(std::string_view text);

// The text unchanged when it is exactly the 24-byte form that
// format_utc_millis writes ("2026-07-29T12:00:00.000Z", capital "T" and "Z")
// and names a real instant; nothing otherwise. A second of 60 passes and is
// kept as written.
std::optional<std::string> validate_utc_millis(std::string_view text);

}  // namespace tallyforge::support
