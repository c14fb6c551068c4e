/*
 * Sorts what Copilot and Cursor answer into three kinds of result: windows with usage, a definite
 * unavailable state, or a probe failure whose text names what was wrong. For Copilot,
 * read_copilot_response settles the HTTP status and the JSON syntax, then hands the object to
 * parse_copilot_user, which walks `quota_snapshots` and builds the windows. The small field
 * readers answer nullopt for a missing or mistyped value, so the caller decides what that costs.
 * parse_cursor_about stands apart and takes a document that is already parsed. No state is kept
 * between calls.
 */
#include "core/domain/usage/copilot_cursor_usage.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/support/json/json_access.hpp"
#include "core/support/json/json_read.hpp"
#include "core/support/json/json_wording.hpp"
#include "core/support/text/unicode_text.hpp"
#include "core/support/time/timestamp.hpp"

namespace tallyforge::domain {
namespace {

using Json = nlohmann::json;
namespace ja = support::json_access;

constexpr std::string_view k_no_snapshots =
    "the Copilot quota payload carries no `quota_snapshots` object";
constexpr std::string_view k_no_tier =
    "cursor's `about` output carries no `subscriptionTier` field";

using support::json_type_word;

// An integer from 0 to the int64 maximum, else nullopt. The upper bound applies although the
// result is unsigned: 9223372036854775807 passes, 9223372036854775808 does not. A number written
// with a fraction, such as 3.0, is no integer to the JSON library and is refused too.
std::optional<std::uint64_t> non_negative(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return number;
  }
  // is_number_integer() is also true for unsigned values, so the unsigned branch has to come
  // first; otherwise a huge value would be read as int64 here.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

// Same upper bound as non_negative, but negative values are kept, because `remaining` may drop
// below zero.
std::optional<std::int64_t> signed_integer(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(number);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

std::optional<bool> boolean(const Json* value) {
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

// All or nothing: one missing or mistyped field drops the whole counter, so no half-filled counter
// is reported. The braces fill QuotaCounter by position, and two neighbours of the same type could
// be swapped without a compile error.
std::optional<QuotaCounter> counters_of(const Json& snapshot, QuotaUnit unit) {
  const auto entitlement = non_negative(ja::member(snapshot, "entitlement"));
  const auto used = non_negative(ja::member(snapshot, "credits_used"));
  const auto remaining = signed_integer(ja::member(snapshot, "remaining"));
  const auto has_quota = boolean(ja::member(snapshot, "has_quota"));
  const auto overage = boolean(ja::member(snapshot, "overage_permitted"));
  if (!entitlement || !used || !remaining || !has_quota || !overage) return std::nullopt;
  return QuotaCounter{*entitlement, *used, *remaining, *has_quota, *overage, unit};
}

}  // namespace

// The status is judged before the body is parsed. 401 means there is no login and is a definite
// answer; any other status but 200, 204 included, is a failure that quotes the body.
ProbeOutcome read_copilot_response(std::uint16_t status, std::string_view body) {
  if (status == 401) {
    return unavailable_outcome(UnavailableReason::not_logged_in, AuthMode::unknown, std::nullopt);
  }
  if (status != 200) {
    return probe_failure("GET /copilot_internal/user returned HTTP " + std::to_string(status) +
                         ": " + payload_excerpt(body));
  }
  const auto document = support::parse_json(body);
  if (!document || !document->is_object()) {
    return probe_failure("GET /copilot_internal/user returned a body that is not a JSON object: " +
                         payload_excerpt(body));
  }
  return parse_copilot_user(*document);
}

ProbeOutcome parse_copilot_user(const Json& document) {
  std::optional<std::string> plan;
  if (const std::string* text = ja::string_member(document, "copilot_plan")) {
    plan = usage_single_line(*text);
  }
  std::optional<std::string> resets_at;
  if (const std::string* text = ja::string_member(document, "quota_reset_date_utc")) {
    resets_at = support::normalize_timestamp(*text);
  }
  // A missing or non-boolean flag counts as false and gives `unspecified`.
  const QuotaUnit unit = boolean(ja::member(document, "token_based_billing")).value_or(false)
                             ? QuotaUnit::ai_credits
                             : QuotaUnit::unspecified;
  const Json* snapshots = ja::member(document, "quota_snapshots");
  if (!ja::is_non_empty_object(&document) || snapshots == nullptr || !snapshots->is_object()) {
    return probe_failure(std::string(k_no_snapshots));
  }

  std::vector<UsageWindow> windows;
  for (const auto& [key, snapshot] : snapshots->items()) {
    // An entry that is empty or no object is passed over; it matters only if no window at all is
    // found.
    if (!ja::is_non_empty_object(&snapshot)) continue;
    UsageWindow window;
    window.id = usage_single_line(key);
    window.resets_at = resets_at;
    if (const Json* unlimited = ja::member(snapshot, "unlimited")) {
      // A mistyped `unlimited` fails the whole probe and discards windows already collected,
      // whereas an unusable `percent_remaining` below merely skips its snapshot.
      if (!unlimited->is_boolean()) {
        return probe_failure("the Copilot quota snapshot `" + key +
                             "` carries an `unlimited` that is " + json_type_word(*unlimited) +
                             " rather than a boolean");
      }
      // An unlimited window needs neither percentage nor counters. With false, the snapshot is
      // read as a metered one.
      if (unlimited->get<bool>()) {
        window.usage.unlimited = true;
        windows.push_back(std::move(window));
        continue;
      }
    }
    const Json* remaining = ja::member(snapshot, "percent_remaining");
    if (remaining == nullptr || !remaining->is_number()) continue;
    const double used = 100.0 - remaining->get<double>();
    // Only the lower side is cut off: 75.5 remaining gives 24.5 used, -20 gives 120 and is kept,
    // 105 gives -5 and is skipped.
    if (!std::isfinite(used) || used < 0) continue;
    window.usage.used_percent = used;
    window.usage.counters = counters_of(snapshot, unit);
    windows.push_back(std::move(window));
  }

  // An empty `quota_snapshots` object is a valid answer and becomes no_windows_reported; one with
  // entries of which none could be read is a failure.
  if (windows.empty() && !snapshots->empty()) {
    return probe_failure("the Copilot quota payload carries " + std::to_string(snapshots->size()) +
                         " snapshot(s) with no readable `unlimited` or `percent_remaining` field");
  }
  ProbeOutcome outcome;
  outcome.availability = windows.empty()
                             ? Availability::unavailable(UnavailableReason::no_windows_reported)
                             : Availability::available(std::move(windows));
  outcome.plan = std::move(plan);
  outcome.auth_mode = AuthMode::subscription;
  outcome.reset_credits = ResetCredits::unknown(UnknownReason::no_reader);
  return outcome;
}

// A missing field is a failure, but null or a blank string means not logged in. A tier such as
// "Pro" becomes the plan of an outcome that is still unavailable, since Cursor gives no usage
// figures here.
ProbeOutcome parse_cursor_about(const Json& document) {
  const Json* tier = ja::member(document, "subscriptionTier");
  if (!ja::is_non_empty_object(&document) || tier == nullptr) {
    return probe_failure(std::string(k_no_tier));
  }
  if (tier->is_string()) {
    std::string text = usage_single_line(tier->get_ref<const std::string&>());
    if (!support::is_blank(text)) {
      return unavailable_outcome(UnavailableReason::no_headroom_reader, AuthMode::subscription,
                                 std::move(text));
    }
  } else if (!tier->is_null()) {
    return probe_failure("cursor's `about` output carries a `subscriptionTier` that is " +
                         json_type_word(*tier) + " rather than a string or null");
  }
  return unavailable_outcome(UnavailableReason::not_logged_in, AuthMode::unknown, std::nullopt);
}

}  // namespace tallyforge::domain
