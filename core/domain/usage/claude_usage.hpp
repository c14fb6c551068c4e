// The Claude Code usage reader: the usage payload taken out of a
// `get_usage` control response, and the payload turned into the identity's
// outcome (plan, auth mode, one window per rate-limit bucket).
//
// The reader never fails: a payload of another shape becomes an unknown
// availability whose message names what changed. Pure; thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/domain/usage/usage_report.hpp"

namespace tallyforge::domain {

inline constexpr std::string_view k_claude_snapshot_missing_message =
    "claude-code returned no rate-limit snapshot (`rate_limits_available` is true but "
    "`rate_limits` is null): the credential is likely expired or refreshing, or the usage fetch "
    "failed; the probe is worth repeating";

// The inner "response" of a successful "control_response" frame; none for
// every other line.
std::optional<nlohmann::json> control_response_body(const nlohmann::json& frame);

// A body that reports a plan and rate limits but carries no snapshot
// ("rate_limits" present and null): worth asking again.
bool is_snapshot_less(const nlohmann::json& body);

// "subscription_type" null with no rate limits is what Claude Code answers
// both for an API key and for no credential at all: `key_in_environment`
// (the identity's environment hands it a key) tells the two apart; without
// one the identity is reported as not logged in.
ProbeOutcome parse_claude_usage(const nlohmann::json& payload, bool key_in_environment);

}  // namespace tallyforge::domain
