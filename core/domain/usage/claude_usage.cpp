// Reading Claude Code's `get_usage` payload.
//
// The payload has two window surfaces that overlap: keys of "rate_limits"
// holding {"utilization", "resets_at"} (five_hour, seven_day, ...), and a
// "limits" array of typed items whose "weekly_scoped" entries are windows of
// their own and whose "session"/"weekly_all" entries only say which key
// window is binding. The shape checks run first and in a fixed order, so
// the message of a changed payload names the first thing that differs; only
// then are windows made, and a candidate that is unreadable (a negative or
// non-finite utilization) is passed over rather than reported as a figure.
#include "core/domain/usage/claude_usage.hpp"

#include <array>
#include <cmath>

#include <nlohmann/json.hpp>

#include "core/support/json/json_access.hpp"
#include "core/support/time/timestamp.hpp"

namespace tallyforge::domain {
namespace {

using Json = nlohmann::json;
namespace ja = support::json_access;

// Completed by the text from shape_failure, which therefore has to read as the rest of this
// sentence.
constexpr std::string_view k_shape_prefix = "claude-code's `get_usage` payload changed shape: ";
// Any one of these kinds is enough to recognise the "limits" array, and the list is also spelled
// out in the failure message. Only "weekly_scoped" items become windows.
constexpr std::array<std::string_view, 3> k_limit_kinds = {"session", "weekly_all",
                                                           "weekly_scoped"};
// Members of "rate_limits" that are never taken for key windows, even if they carry a numeric
// utilization. Recognition and window building share this list; if they differed, a payload could
// pass the shape check on a key that is later ignored.
constexpr std::array<std::string_view, 5> k_skipped_keys = {
    "spend", "limits", "extra_usage", "model_scoped", "member_dashboard_available"};

struct KnownWindow {
  std::string_view id;
  std::uint64_t seconds;
};
constexpr std::uint64_t k_week = 604800;
// Lengths in seconds for ids whose payload entry states none: 5 * 3600 = 18000 and 7 * 86400 =
// 604800. A key missing from this table still becomes a window, only without an inferred length.
constexpr std::array<KnownWindow, 8> k_known_windows = {{
    {"five_hour", 18000},
    {"seven_day", k_week},
    {"seven_day_cowork", k_week},
    {"seven_day_oauth_apps", k_week},
    {"seven_day_omelette", k_week},
    {"seven_day_opus", k_week},
    {"seven_day_overage_included", k_week},
    {"seven_day_sonnet", k_week},
}};

// One readable entry of "limits". Apart from `kind`, a field is empty when the payload lacks it or
// gives it another type.
struct LimitItem {
  std::string kind;
  std::optional<double> percent;
  std::optional<std::string> resets_at;
  std::optional<std::string> scope;
  std::optional<bool> is_active;
};

bool contains(std::span<const std::string_view> list, std::string_view value) {
  for (std::string_view item : list) {
    if (item == value) return true;
  }
  return false;
}

// Only a string "kind" is required, and it may be one that k_limit_kinds does not know. A wrong
// type in another field drops that field and keeps the item.
std::optional<LimitItem> read_limit_item(const Json& element) {
  const std::string* kind = ja::string_member(element, "kind");
  if (kind == nullptr) return std::nullopt;
  LimitItem item;
  item.kind = *kind;
  if (const Json* percent = ja::member(element, "percent"); percent && percent->is_number()) {
    item.percent = percent->get<double>();
  }
  if (const std::string* resets = ja::string_member(element, "resets_at")) item.resets_at = *resets;
  if (const std::string* scope =
          ja::as_string(ja::path(element, {"scope", "model", "display_name"}))) {
    item.scope = usage_single_line(*scope);
  }
  if (const Json* active = ja::member(element, "is_active"); active && active->is_boolean()) {
    item.is_active = active->get<bool>();
  }
  return item;
}

// Tests the type only. A utilization of -1 passes here and is dropped later by usable_percent, so
// such a payload ends as "no windows reported" and not as a changed shape.
bool has_numeric_utilization(const Json& value) {
  const Json* utilization = ja::member(value, "utilization");
  return utilization != nullptr && utilization->is_number();
}

// One known kind or one numeric key window is enough. A lone "session" item therefore counts as a
// recognised surface although it yields no window itself.
bool recognises_window_surface(const Json& rate_limits) {
  if (const Json* limits = ja::member(rate_limits, "limits"); limits && limits->is_array()) {
    for (const Json& element : *limits) {
      const std::string* kind = ja::string_member(element, "kind");
      if (kind != nullptr && contains(k_limit_kinds, *kind)) return true;
    }
  }
  for (const auto& [key, value] : rate_limits.items()) {
    if (!contains(k_skipped_keys, key) && has_numeric_utilization(value)) return true;
  }
  return false;
}

std::string window_surface_reason() {
  std::string kinds;
  for (std::string_view kind : k_limit_kinds) {
    if (!kinds.empty()) kinds += ", ";
    kinds += kind;
  }
  return "`rate_limits_available` is true but no window surface was recognized: `limits[]` "
         "carries none of the expected kinds (" +
         kinds + ") and no window key carries a numeric `utilization`";
}

// The reason of the first failed shape check, or none.
std::optional<std::string> shape_failure(const Json& payload) {
  const Json* plan = ja::member(payload, "subscription_type");
  if (!ja::is_non_empty_object(&payload) || plan == nullptr) {
    return "the payload carries no `subscription_type` field";
  }
  // Null is a legal plan value and passes; parse_claude_usage reads it as "no subscription".
  if (!plan->is_string() && !plan->is_null()) {
    return "`subscription_type` is neither a plan string nor null (the API-key value)";
  }
  const Json* available = ja::member(payload, "rate_limits_available");
  if (available == nullptr) return "the payload carries no `rate_limits_available` field";
  if (!available->is_boolean()) return "`rate_limits_available` is not a boolean";
  // Both cases end the checks early because "rate_limits" need not be an object in them. Without
  // the second test, a null snapshot would be reported as a changed shape and lose its own message
  // about trying again.
  if (!available->get<bool>() || is_snapshot_less(payload)) return std::nullopt;
  const Json* rate_limits = ja::member(payload, "rate_limits");
  if (rate_limits == nullptr || !rate_limits->is_object()) {
    return "`rate_limits_available` is true but `rate_limits` is not an object";
  }
  if (!recognises_window_surface(*rate_limits)) return window_surface_reason();
  return std::nullopt;
}

// Zero is accepted and there is no upper bound, so 130 stays 130.
std::optional<double> usable_percent(const Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const double number = value->get<double>();
  if (!std::isfinite(number) || number < 0) return std::nullopt;
  return number;
}

// Only "five_hour" and "seven_day" have a counterpart in "limits". The first item of the paired
// kind decides, even if its `is_active` is empty; other keys get no answer, which differs from
// false.
std::optional<bool> binding_of(std::string_view key, const std::vector<LimitItem>& items) {
  std::string_view paired;
  if (key == "five_hour") paired = "session";
  if (key == "seven_day") paired = "weekly_all";
  if (paired.empty()) return std::nullopt;
  for (const LimitItem& item : items) {
    if (item.kind == paired) return item.is_active;
  }
  return std::nullopt;
}

// The id is stored in single-line form, while the length table and the binding lookup compare the
// raw key.
UsageWindow key_window(const std::string& key, double percent, const Json& value,
                       const std::vector<LimitItem>& items) {
  UsageWindow window;
  window.id = usage_single_line(key);
  for (const KnownWindow& known : k_known_windows) {
    if (known.id == key) {
      window.seconds_source = WindowSecondsSource::inferred_from_id;
      window.window_seconds = known.seconds;
    }
  }
  if (const std::string* resets = ja::string_member(value, "resets_at")) {
    window.resets_at = support::normalize_timestamp(*resets);
  }
  window.usage.used_percent = percent;
  window.is_binding = binding_of(key, items);
  return window;
}

// Builds the window from the item alone. With scope "Opus" the id is "weekly_scoped/Opus"; without
// one it is plain "weekly_scoped". The length is a week because the kind says so, hence inferred
// and not reported.
UsageWindow scoped_window(const LimitItem& item, double percent) {
  UsageWindow window;
  window.id = item.scope ? "weekly_scoped/" + *item.scope : std::string("weekly_scoped");
  window.label = item.scope;
  window.scope = item.scope;
  window.seconds_source = WindowSecondsSource::inferred_from_id;
  window.window_seconds = k_week;
  if (item.resets_at) window.resets_at = support::normalize_timestamp(*item.resets_at);
  window.usage.used_percent = percent;
  window.is_binding = item.is_active;
  return window;
}

}  // namespace

// The outer frame's type, the inner object and its "success" subtype all have to match. The body
// is returned as a copy, so it may outlive the frame, and its shape is left for parse_claude_usage
// to judge.
std::optional<Json> control_response_body(const Json& frame) {
  if (!ja::member_is(frame, "type", "control_response")) return std::nullopt;
  const Json* response = ja::member(frame, "response");
  if (response == nullptr || !response->is_object()) return std::nullopt;
  if (!ja::member_is(*response, "subtype", "success")) return std::nullopt;
  const Json* body = ja::member(*response, "response");
  if (body == nullptr) return std::nullopt;
  return *body;
}

// A null plan or an absent "rate_limits" does not qualify: only a string plan, a true availability
// flag and an explicit null together do.
bool is_snapshot_less(const Json& body) {
  if (!ja::is_non_empty_object(&body)) return false;
  const Json* plan = ja::member(body, "subscription_type");
  const Json* available = ja::member(body, "rate_limits_available");
  const Json* rate_limits = ja::member(body, "rate_limits");
  return plan != nullptr && plan->is_string() && available != nullptr && available->is_boolean() &&
         available->get<bool>() && rate_limits != nullptr && rate_limits->is_null();
}

// The shape check has to come first, because the unchecked `at` and `get<bool>` calls below depend
// on the members and types it has established.
ProbeOutcome parse_claude_usage(const Json& payload, bool key_in_environment) {
  if (const std::optional<std::string> reason = shape_failure(payload)) {
    return probe_failure(std::string(k_shape_prefix) + *reason);
  }
  if (is_snapshot_less(payload))
    return probe_failure(std::string(k_claude_snapshot_missing_message));

  const std::string* plan_text = ja::string_member(payload, "subscription_type");
  std::optional<std::string> plan;
  if (plan_text != nullptr) plan = usage_single_line(*plan_text);
  // The shape check left only a string or null here, so an empty plan means null and is treated as
  // API-key authentication.
  const AuthMode auth = plan ? AuthMode::subscription : AuthMode::api_key;

  // Without rate limits, a plan gives no_windows_reported, no plan with a key gives api_key_auth,
  // and neither gives not_logged_in with an unknown auth mode.
  if (!payload.at("rate_limits_available").get<bool>()) {
    if (!plan && !key_in_environment) {
      return unavailable_outcome(UnavailableReason::not_logged_in, AuthMode::unknown, std::nullopt);
    }
    return unavailable_outcome(
        plan ? UnavailableReason::no_windows_reported : UnavailableReason::api_key_auth, auth,
        std::move(plan));
  }

  const Json& rate_limits = payload.at("rate_limits");
  // Collected before the key windows are built, since key_window looks up its binding flag in
  // these items.
  std::vector<LimitItem> items;
  if (const Json* limits = ja::member(rate_limits, "limits"); limits && limits->is_array()) {
    for (const Json& element : *limits) {
      if (std::optional<LimitItem> item = read_limit_item(element))
        items.push_back(std::move(*item));
    }
  }

  std::vector<UsageWindow> windows;
  // nlohmann::json keeps object keys sorted by default, so key windows come out in key order,
  // followed by the scoped ones in array order.
  for (const auto& [key, value] : rate_limits.items()) {
    if (contains(k_skipped_keys, key)) continue;
    const std::optional<double> percent = usable_percent(ja::member(value, "utilization"));
    if (!percent) continue;
    windows.push_back(key_window(key, *percent, value, items));
  }
  for (const LimitItem& item : items) {
    // Applies the same bounds as usable_percent. "session" and "weekly_all" items are passed over
    // because they describe windows the key loop already covers.
    if (item.kind != "weekly_scoped" || !item.percent || !std::isfinite(*item.percent) ||
        *item.percent < 0) {
      continue;
    }
    windows.push_back(scoped_window(item, *item.percent));
  }

  ProbeOutcome outcome;
  // The emptiness test is evaluated before the vector is moved. A recognised payload whose figures
  // were all unusable therefore gives an unavailable outcome, not an available one with an empty
  // list.
  outcome.availability = windows.empty()
                             ? Availability::unavailable(UnavailableReason::no_windows_reported)
                             : Availability::available(std::move(windows));
  outcome.plan = std::move(plan);
  outcome.auth_mode = auth;
  outcome.reset_credits = ResetCredits::unknown(UnknownReason::no_reader);
  return outcome;
}

}  // namespace tallyforge::domain
