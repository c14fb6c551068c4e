// The Codex rate-limit reader: the answer to `account/rateLimits/read`
// turned into the identity's outcome (plan, up to two windows per rate-limit
// snapshot) and its reset credits, which only Codex identities carry.
//
// Never fails: a refusal or an answer of another shape becomes an unknown or
// unavailable availability, a reset-credit summary that cannot be read
// becomes unknown/unreadable with a message naming the field. Pure;
// thread-safe.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/domain/usage/usage_report.hpp"

namespace tallyforge::domain {

// The whole JSON-RPC message whose id is the request's.
ProbeOutcome parse_codex_rate_limits(const nlohmann::json& message);

// The windows of one snapshot, "primary" first.
std::vector<UsageWindow> codex_snapshot_windows(const nlohmann::json& snapshot,
                                                std::optional<std::string_view> limit_id);

// The reset credits of the Codex "result" object.
ResetCredits read_reset_credits(const nlohmann::json& result);

// One element of "credits", or the reason text that follows its index.
std::expected<CreditGrant, std::string> parse_credit_grant(const nlohmann::json& value);

// A grant's time field as UTC text, or the reason text.
std::expected<std::string, std::string> epoch_seconds_text(std::string_view field,
                                                           const nlohmann::json& value);

}  // namespace tallyforge::domain
