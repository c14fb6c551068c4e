// The Copilot and Cursor usage readers. Copilot: an HTTP status and body of
// GET /copilot_internal/user become plan and one window per quota snapshot
// (with counters when the snapshot carries all of them). Cursor: its `about`
// object gives a subscription tier, never windows.
//
// Both always return an outcome: what cannot be read becomes an unknown
// availability whose message says why. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/domain/usage/usage_report.hpp"

namespace tallyforge::domain {

ProbeOutcome read_copilot_response(std::uint16_t status, std::string_view body);

ProbeOutcome parse_copilot_user(const nlohmann::json& document);

ProbeOutcome parse_cursor_about(const nlohmann::json& document);

}  // namespace tallyforge::domain
