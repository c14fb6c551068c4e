/*
 * Turns a Codex rate-limit reply into a ProbeOutcome, and its reset credits into a count with
 * optional grants. An error message is handled first, then the result object, where a populated
 * per-limit map takes precedence over the single snapshot. Windows tolerate bad slots by skipping
 * them, whereas a bad credit field makes the whole credits value unreadable without touching the
 * windows. Credit errors are assembled from the inside out: the inner parsers return only the
 * predicate, and read_reset_credits puts the JSON path in front.
 */
#include "core/domain/usage/codex_rate_limits.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/domain/history/history_time.hpp"
#include "core/support/json/json_access.hpp"
#include "core/support/json/json_wording.hpp"
#include "core/support/text/trim.hpp"
#include "core/support/time/utc_time.hpp"

namespace tallyforge::domain {
namespace {

using Json = nlohmann::json;
namespace ja = support::json_access;

// Both refusals are matched by equality after trimming, so any other wording falls through to a
// general probe failure.
constexpr std::string_view k_api_key_refusal =
    "chatgpt authentication required to read rate limits";
constexpr std::string_view k_login_refusal =
    "codex account authentication required to read rate limits";
constexpr std::string_view k_no_result = "response carried neither a result object nor an error";
constexpr std::string_view k_no_snapshot =
    "the codex rate-limit result carries neither a `rateLimits` object nor a populated "
    "`rateLimitsByLimitId`";
constexpr std::int64_t k_int64_max = std::numeric_limits<std::int64_t>::max();

using support::json_type_word;

// The value as a signed 64-bit integer when it is a JSON integer in range.
std::optional<std::int64_t> as_int64(const Json& value) {
  // The unsigned case has to be tested first: nlohmann::json also answers is_number_integer for
  // unsigned values, and reading a large one as signed would wrap. 9223372036854775808, one above
  // the maximum, gives none. A float is refused even when it is whole, such as 5.0.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(k_int64_max)) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// The type word of a number that is not accepted as a signed 64-bit integer.
std::string signed_type_word(const Json& value) {
  if (value.is_number_float()) return "a fractional number";
  // Relies on as_int64 having refused the value already; an unsigned number that gets here can
  // only be too large.
  if (value.is_number_unsigned()) return "an out-of-range integer";
  return json_type_word(value);
}

std::optional<std::string> optional_line(const Json& object, std::string_view key) {
  const std::string* text = ja::string_member(object, key);
  if (text == nullptr) return std::nullopt;
  return usage_single_line(*text);
}

// The two known refusals are definite answers about the login, so they become unavailable
// outcomes. Other text says nothing certain and is reported as a failure with an excerpt of it.
ProbeOutcome refusal_outcome(std::string_view message) {
  const std::string_view trimmed = support::trim_white_space(message);
  if (trimmed == k_api_key_refusal) {
    return unavailable_outcome(UnavailableReason::api_key_auth, AuthMode::api_key, std::nullopt,
                               UnknownReason::no_answer);
  }
  if (trimmed == k_login_refusal) {
    return unavailable_outcome(UnavailableReason::not_logged_in, AuthMode::unknown, std::nullopt,
                               UnknownReason::no_answer);
  }
  return probe_failure(payload_excerpt(trimmed));
}

// Missing, null and wrongly typed members all come back as nullptr. The pointer refers into
// `value` and is valid only while that lives.
const Json* object_member(const Json& value, std::string_view key) {
  const Json* member = ja::member(value, key);
  return member != nullptr && member->is_object() ? member : nullptr;
}

// The caller has already checked `percent`. With limit id "codex" the primary slot becomes
// "codex/primary", and without one just "primary". An unreadable duration or reset time leaves its
// field at the default and keeps the window.
UsageWindow slot_window(const Json& slot, double percent, std::string_view slot_name,
                        std::optional<std::string_view> limit_id,
                        const std::optional<std::string>& limit_name) {
  UsageWindow window;
  window.id = limit_id ? usage_single_line(*limit_id) + "/" + std::string(slot_name)
                       : std::string(slot_name);
  window.label = limit_name;
  if (const Json* minutes = ja::member(slot, "windowDurationMins")) {
    const std::optional<std::int64_t> value = as_int64(*minutes);
    // A duration of zero or less is treated as not reported.
    if (value && *value >= 1) {
      const auto mins = static_cast<std::uint64_t>(*value);
      constexpr std::uint64_t k_max = std::numeric_limits<std::uint64_t>::max();
      window.seconds_source = WindowSecondsSource::reported;
      // Saturates instead of wrapping, since a large signed minute count times 60 can exceed 64
      // bits. In the normal case 300 minutes give 18000 seconds.
      window.window_seconds = mins > k_max / 60 ? k_max : mins * 60;
    }
  }
  if (const Json* resets = ja::member(slot, "resetsAt")) {
    if (const std::optional<std::int64_t> seconds = as_int64(*resets)) {
      window.resets_at = support::format_utc_seconds(*seconds);
    }
  }
  window.usage.used_percent = percent;
  return window;
}

// Runs over the whole map before any window is built, so one entry that is not an object rejects
// the reply instead of giving a partial list. The first such key in iteration order is named.
std::optional<std::string> type_failure_of_by_limit(const Json& by_limit) {
  for (const auto& [key, value] : by_limit.items()) {
    if (!value.is_object()) {
      return "`rateLimitsByLimitId." + usage_single_line(key) +
             "` is not a rate-limit snapshot object";
    }
  }
  return std::nullopt;
}

}  // namespace

// Returns at most two windows, primary before secondary. A slot that is missing, or whose
// percentage is absent, not a number, negative or not finite, is skipped without affecting the
// other one.
std::vector<UsageWindow> codex_snapshot_windows(const Json& snapshot,
                                                std::optional<std::string_view> limit_id) {
  const std::optional<std::string> limit_name = optional_line(snapshot, "limitName");
  std::vector<UsageWindow> windows;
  for (std::string_view slot_name : {"primary", "secondary"}) {
    const Json* slot = object_member(snapshot, slot_name);
    if (slot == nullptr) continue;
    const Json* used = ja::member(*slot, "usedPercent");
    if (used == nullptr || !used->is_number()) continue;
    const double percent = used->get<double>();
    if (!std::isfinite(percent) || percent < 0) continue;
    windows.push_back(slot_window(*slot, percent, slot_name, limit_id, limit_name));
  }
  return windows;
}

ProbeOutcome parse_codex_rate_limits(const Json& message) {
  // Looked at before "result", so a message with both is treated as a refusal. An error without a
  // text message falls through and fails below unless a result object is present.
  if (const std::string* refusal = ja::as_string(ja::path(message, {"error", "message"}))) {
    return refusal_outcome(*refusal);
  }
  const Json* result = object_member(message, "result");
  if (result == nullptr) return probe_failure(std::string(k_no_result));

  const Json* by_limit = object_member(*result, "rateLimitsByLimitId");
  const Json* single = object_member(*result, "rateLimits");
  std::vector<UsageWindow> windows;
  std::optional<std::string> plan;
  // An empty map counts as absent and lets the single snapshot be used. When the map is populated,
  // `single` contributes only its plan and no windows.
  if (by_limit != nullptr && !by_limit->empty()) {
    if (std::optional<std::string> failure = type_failure_of_by_limit(*by_limit)) {
      return probe_failure(std::move(*failure));
    }
    for (const auto& [key, snapshot] : by_limit->items()) {
      const std::string* own_id = ja::string_member(snapshot, "limitId");
      // The snapshot's own "limitId" wins over the map key. Either view points into the message
      // and is needed only during the call, as the window ids are built as new strings.
      std::vector<UsageWindow> more =
          codex_snapshot_windows(snapshot, own_id != nullptr ? std::string_view(*own_id) : key);
      for (UsageWindow& window : more) windows.push_back(std::move(window));
    }
    if (single != nullptr) plan = optional_line(*single, "planType");
    if (!plan) {
      for (const auto& [key, snapshot] : by_limit->items()) {
        // The assignment inside the condition is intended: it stores the plan and ends the loop at
        // the first snapshot that has one.
        if ((plan = optional_line(snapshot, "planType"))) break;
      }
    }
  } else if (single != nullptr) {
    // There is no map key to fall back on here, so a snapshot without "limitId" gets bare slot
    // names as window ids.
    const std::string* own_id = ja::string_member(*single, "limitId");
    windows = codex_snapshot_windows(
        *single, own_id != nullptr ? std::optional<std::string_view>(*own_id) : std::nullopt);
    plan = optional_line(*single, "planType");
  } else {
    return probe_failure(std::string(k_no_snapshot));
  }

  ProbeOutcome outcome;
  outcome.availability = windows.empty()
                             ? Availability::unavailable(UnavailableReason::no_windows_reported)
                             : Availability::available(std::move(windows));
  outcome.plan = std::move(plan);
  outcome.auth_mode = AuthMode::subscription;
  // Read from the result as a whole, independently of the windows; unreadable credits do not turn
  // the outcome into a failure.
  outcome.reset_credits = read_reset_credits(*result);
  return outcome;
}

// On failure returns a predicate such as "carries a `grantedAt` that is a fractional number rather
// than epoch seconds", for the caller to put a subject in front of.
std::expected<std::string, std::string> epoch_seconds_text(std::string_view field,
                                                           const Json& value) {
  const auto reason = [field](std::string_view type) {
    return "carries a `" + std::string(field) + "` that is " + std::string(type) +
           " rather than epoch seconds";
  };
  const std::optional<std::int64_t> seconds = as_int64(value);
  if (!seconds) return std::unexpected(reason(signed_type_word(value)));
  std::string text = support::format_utc_seconds(*seconds);
  // Formatting alone does not show that the instant is representable, so the text is parsed again
  // and has to come back identical.
  const auto read_back = parse_utc_instant(text);
  if (!read_back || *read_back != text) {
    return std::unexpected(reason("outside the four-digit years"));
  }
  return text;
}

// Stops at the first fault, checking the two times first, then the required strings, then the
// nullable ones. The partly filled grant is discarded on an error.
std::expected<CreditGrant, std::string> parse_credit_grant(const Json& value) {
  if (!value.is_object())
    return std::unexpected("is " + json_type_word(value) + " rather than an object");
  const Json* granted = ja::member(value, "grantedAt");
  if (granted == nullptr) return std::unexpected(std::string("carries no `grantedAt`"));
  CreditGrant grant;
  auto granted_text = epoch_seconds_text("grantedAt", *granted);
  if (!granted_text) return std::unexpected(std::move(granted_text).error());
  grant.granted_at = std::move(*granted_text);
  // Null and absent both mean no expiry, but a present value that is not valid epoch seconds fails
  // the grant.
  if (const Json* expires = ja::member(value, "expiresAt"); expires && !expires->is_null()) {
    auto expires_text = epoch_seconds_text("expiresAt", *expires);
    if (!expires_text) return std::unexpected(std::move(expires_text).error());
    grant.expires_at = std::move(*expires_text);
  }
  // The table points at fields of the local `grant`, so that object has to stay in place until the
  // loops are done.
  const std::pair<std::string_view, std::string*> required[] = {
      {"id", &grant.id}, {"status", &grant.status}, {"resetType", &grant.reset_type}};
  for (const auto& [field, target] : required) {
    const Json* member = ja::member(value, field);
    if (member == nullptr) return std::unexpected("carries no `" + std::string(field) + "`");
    if (!member->is_string()) {
      return std::unexpected("carries a `" + std::string(field) + "` that is " +
                             json_type_word(*member) + " rather than a string");
    }
    *target = usage_single_line(member->get_ref<const std::string&>());
  }
  const std::pair<std::string_view, std::optional<std::string>*> nullable[] = {
      {"title", &grant.title}, {"description", &grant.description}};
  for (const auto& [field, target] : nullable) {
    const Json* member = ja::member(value, field);
    // Unlike the required fields, a missing or null one just stays empty; another type is still an
    // error.
    if (member == nullptr || member->is_null()) continue;
    if (!member->is_string()) {
      return std::unexpected("carries a `" + std::string(field) + "` that is " +
                             json_type_word(*member) + " rather than a string or null");
    }
    *target = usage_single_line(member->get_ref<const std::string&>());
  }
  return grant;
}

// Missing or null credits are "not reported", while a present but malformed value is "unreadable"
// and carries a message.
ResetCredits read_reset_credits(const Json& result) {
  const auto unreadable = [](std::string message) {
    return ResetCredits::unknown(UnknownReason::unreadable, std::move(message));
  };
  const Json* credits = ja::member(result, "rateLimitResetCredits");
  if (credits == nullptr || credits->is_null()) {
    return ResetCredits::unknown(UnknownReason::not_reported);
  }
  if (!credits->is_object()) {
    return unreadable("`rateLimitResetCredits` is " + json_type_word(*credits) +
                      " rather than an object");
  }
  const Json* count = ja::member(*credits, "availableCount");
  if (count == nullptr) return unreadable("`rateLimitResetCredits` carries no `availableCount`");
  std::uint64_t available = 0;
  // Values stored as unsigned are taken over their full range. The second branch covers
  // non-negative numbers that are stored as signed.
  if (count->is_number_unsigned()) {
    available = count->get<std::uint64_t>();
  } else if (count->is_number_integer() && count->get<std::int64_t>() >= 0) {
    available = static_cast<std::uint64_t>(count->get<std::int64_t>());
  } else {
    // Non-negative integers were accepted above, so an integer that arrives here is negative.
    const std::string type = count->is_number_integer() ? "a negative integer"
                             : count->is_number_float() ? "a fractional number"
                                                        : json_type_word(*count);
    return unreadable("`rateLimitResetCredits.availableCount` is " + type +
                      " rather than a non-negative integer");
  }
  const Json* list = ja::member(*credits, "credits");
  // The count is still reported without a list. An empty array is different: it yields a list with
  // no grants.
  if (list == nullptr || list->is_null()) return ResetCredits::reported(available, std::nullopt);
  if (!list->is_array()) {
    return unreadable("`rateLimitResetCredits.credits` is " + json_type_word(*list) +
                      " rather than an array or null");
  }
  std::vector<CreditGrant> grants;
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto grant = parse_credit_grant((*list)[i]);
    if (!grant) {
      // One bad grant makes the credits unreadable as a whole, count included. The index locates
      // it, as in "`rateLimitResetCredits.credits[1]` carries no `grantedAt`".
      return unreadable("`rateLimitResetCredits.credits[" + std::to_string(i) + "]` " +
                        grant.error());
    }
    grants.push_back(std::move(*grant));
  }
  return ResetCredits::reported(available, std::move(grants));
}

}  // namespace tallyforge::domain
