// The id of one history record: a UUID of version 1 to 8 with the RFC 4122
// variant, written as the canonical lowercase hyphenated text. New records
// get a version 7 id minted from the clock; records converted from the
// oldest legacy form carry a version 5 id.
//
// parse_history_id accepts exactly 36 characters in groups of 8-4-4-4-12
// hexadecimal digits, in either letter case (the value keeps no trace of the
// case), and refuses the braced, URN and 32-digit spellings. It fails with
// nothing: callers word their own errors; the JSON readers use
// k_history_id_json_error. Pure functions, safe on any thread.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain/history/history_time.hpp"
#include "core/support/uuid.hpp"

namespace tallyforge::domain {

struct HistoryId {
  support::Uuid uuid;
  friend auto operator<=>(const HistoryId&, const HistoryId&) = default;
};

std::optional<HistoryId> parse_history_id(std::string_view text);
std::string fmt_history_id(const HistoryId& id);

// The UTC day a version 7 id was minted (its first 48 bits are Unix
// milliseconds); none for other versions, which say nothing we trust about
// time, even those that hold one.
std::optional<UtcDate> minted_day(const HistoryId& id);

inline constexpr std::string_view k_history_id_json_error =
    "must be a canonical hyphenated UUID with a version between 1 and 8 and the RFC 4122 variant";

}  // namespace tallyforge::domain
