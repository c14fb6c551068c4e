/*
 * Builds probe outcomes, joins them with an identity into report entries, and writes the report as
 * JSON. Readers create outcomes through probe_failure and unavailable_outcome, probe_entry adds
 * harness and selector, and write_usage_report streams the finished entries through one nested
 * writer per type. The writers share a single JsonWriter and depend on strict order: a key is
 * written first, and the next call must supply its value. Members that do not apply to a state are
 * left out rather than written as null.
 */
#include "core/domain/usage/usage_report.hpp"

#include <array>

#include "core/domain/harness/harness_registry.hpp"
#include "core/domain/report/terminal_safe.hpp"
#include "core/domain/usage/usage_text.hpp"
#include "core/support/text/trim.hpp"
#include "core/support/text/utf8.hpp"

namespace tallyforge::domain {
namespace {

using support::JsonWriter;

constexpr std::size_t k_excerpt_chars = 200;

// These tables are indexed by the numeric value of their enum, so names must stand in the order of
// the enumerators. A new enumerator needs its name at the same position; a mismatch would put a
// wrong word in the report without any error.
constexpr std::array<std::string_view, 3> k_auth_names = {"subscription", "api_key", "unknown"};
constexpr std::array<std::string_view, 5> k_unavailable_names = {
    "api_key_auth", "not_logged_in", "no_windows_reported", "no_plan_quota", "no_headroom_reader"};
constexpr std::array<std::string_view, 3> k_note_names = {"unprobed", "probe_failed",
                                                          "binary_missing"};
constexpr std::array<std::string_view, 4> k_unknown_names = {"no_reader", "no_answer",
                                                             "not_reported", "unreadable"};
constexpr std::array<std::string_view, 3> k_seconds_source_names = {"reported", "inferred_from_id",
                                                                    "unknown"};
constexpr std::array<std::string_view, 2> k_unit_names = {"ai_credits", "unspecified"};

template <std::size_t N, class E>
std::string_view name_of(const std::array<std::string_view, N>& names, E value) {
  // No range check: the value must be below N.
  return names[static_cast<std::size_t>(value)];
}

// An empty optional leaves the key out altogether, so readers of the report must treat these
// members as optional.
template <class T>
void optional_member(JsonWriter& writer, std::string_view key, const std::optional<T>& value) {
  if (value) writer.member(key, *value);
}

void write_selector(JsonWriter& writer, const IdentitySelector& selector) {
  writer.begin_object();
  switch (selector.kind) {
    case IdentitySelector::Kind::env_secret:
      // Just the variable's name goes out for a secret; its value is not part of the selector.
      writer.member("kind", "env_secret").member("env", selector.env);
      break;
    case IdentitySelector::Kind::env_path:
      writer.member("kind", "env_path").member("env", selector.env).member("path", selector.path);
      break;
    case IdentitySelector::Kind::ambient:
      writer.member("kind", "ambient");
      break;
  }
  writer.end_object();
}

void write_counter(JsonWriter& writer, const QuotaCounter& counter) {
  writer.begin_object()
      .member("entitlement", counter.entitlement)
      .member("used", counter.used)
      .member("remaining", counter.remaining)
      .member("has_quota", counter.has_quota)
      .member("overage_permitted", counter.overage_permitted)
      .member("unit", name_of(k_unit_names, counter.unit))
      .end_object();
}

// `kind` tells a reader which members to expect: an unlimited window has neither percentage nor
// counters, and a metered one has counters only when they were all readable.
void write_window(JsonWriter& writer, const UsageWindow& window) {
  writer.begin_object().member("id", window.id);
  optional_member(writer, "label", window.label);
  writer.key("usage").begin_object();
  if (window.usage.unlimited) {
    writer.member("kind", "unlimited");
  } else {
    writer.member("kind", "metered").member("used_percent", window.usage.used_percent);
    if (window.usage.counters) {
      writer.key("counters");
      write_counter(writer, *window.usage.counters);
    }
  }
  writer.end_object();
  writer.member("window_seconds_source", name_of(k_seconds_source_names, window.seconds_source));
  // With an unknown source the number means nothing, so it is omitted instead of being written as
  // a misleading length.
  if (window.seconds_source != WindowSecondsSource::unknown) {
    writer.member("window_seconds", window.window_seconds);
  }
  optional_member(writer, "resets_at", window.resets_at);
  optional_member(writer, "scope", window.scope);
  optional_member(writer, "is_binding", window.is_binding);
  writer.end_object();
}

// Each state has its own shape: available carries windows, unavailable a plain reason word, and
// unknown a reason object.
void write_availability(JsonWriter& writer, const Availability& availability) {
  writer.begin_object();
  switch (availability.state) {
    case Availability::State::available:
      writer.member("state", "available").key("windows").begin_array();
      for (const UsageWindow& window : availability.windows) write_window(writer, window);
      writer.end_array();
      break;
    case Availability::State::unavailable:
      writer.member("state", "unavailable")
          .member("reason", name_of(k_unavailable_names, availability.reason));
      break;
    case Availability::State::unknown:
      writer.member("state", "unknown").key("reason").begin_object();
      writer.member("kind", name_of(k_note_names, availability.note.kind));
      // The note's single text field goes out under a key that depends on the kind: `message` for
      // a failed probe, `bin` for a missing binary. An unprobed identity has no text to show.
      if (availability.note.kind == ProbeNote::Kind::probe_failed) {
        writer.member("message", availability.note.text);
      } else if (availability.note.kind == ProbeNote::Kind::binary_missing) {
        writer.member("bin", availability.note.text);
      }
      writer.end_object();
      break;
  }
  writer.end_object();
}

void write_grant(JsonWriter& writer, const CreditGrant& grant) {
  writer.begin_object()
      .member("id", grant.id)
      .member("status", grant.status)
      .member("reset_type", grant.reset_type)
      .member("granted_at", grant.granted_at);
  optional_member(writer, "expires_at", grant.expires_at);
  optional_member(writer, "title", grant.title);
  optional_member(writer, "description", grant.description);
  writer.end_object();
}

void write_reset_credits(JsonWriter& writer, const ResetCredits& credits) {
  writer.begin_object();
  if (credits.state == ResetCredits::State::reported) {
    writer.member("state", "reported").member("available_count", credits.available_count);
    // A missing list and an empty one differ: without a list the key is absent and the count
    // stands alone, while an empty list is written as [].
    if (credits.credits) {
      writer.key("credits").begin_array();
      for (const CreditGrant& grant : *credits.credits) write_grant(writer, grant);
      writer.end_array();
    }
  } else {
    writer.member("state", "unknown").key("reason").begin_object();
    writer.member("kind", name_of(k_unknown_names, credits.reason));
    // The other reasons explain themselves by their name; only this one needs the text that says
    // what could not be read.
    if (credits.reason == UnknownReason::unreadable) writer.member("message", credits.message);
    writer.end_object();
  }
  writer.end_object();
}

void write_entry(JsonWriter& writer, const IdentityEntry& entry) {
  writer.begin_object().member("harness", entry.harness);
  optional_member(writer, "variant", entry.variant);
  writer.key("selector");
  write_selector(writer, entry.selector);
  writer.member("auth_mode", name_of(k_auth_names, entry.auth_mode));
  optional_member(writer, "plan", entry.plan);
  writer.key("availability");
  write_availability(writer, entry.availability);
  writer.key("reset_credits");
  write_reset_credits(writer, entry.reset_credits);
  writer.end_object();
}

}  // namespace

// Plan and auth mode keep their defaults, as nothing was learned about the identity. Its credits
// are marked no_answer, which probe_entry keeps for Codex identities alone.
ProbeOutcome probe_failure(std::string message) {
  ProbeOutcome outcome;
  outcome.availability =
      Availability::unknown(ProbeNote{ProbeNote::Kind::probe_failed, std::move(message)});
  outcome.reset_credits = ResetCredits::unknown(UnknownReason::no_answer);
  return outcome;
}

// For answers that were understood but hold no windows; a plan that is known can still be passed
// on.
ProbeOutcome unavailable_outcome(UnavailableReason reason, AuthMode auth_mode,
                                 std::optional<std::string> plan, UnknownReason credits_reason) {
  ProbeOutcome outcome;
  outcome.availability = Availability::unavailable(reason);
  outcome.plan = std::move(plan);
  outcome.reset_credits = ResetCredits::unknown(credits_reason);
  outcome.auth_mode = auth_mode;
  return outcome;
}

std::string usage_single_line(std::string_view text) { return single_line_text(text); }

// Quotes a payload inside an error message. The entire text is flattened to one line, not just its
// first line as in first_output_line, then cut by code points: 201 of them become the first 200
// and "…".
std::string payload_excerpt(std::string_view text) {
  const std::string line = usage_single_line(text);
  const std::string_view trimmed = support::trim_white_space(line);
  if (support::count_code_points(trimmed) <= k_excerpt_chars) return std::string(trimmed);
  std::string out(support::take_code_points(trimmed, k_excerpt_chars));
  out += "…";
  return out;
}

// Takes the outcome by value so that its windows and texts can be moved into the entry. `variant`
// is not set here and stays at its default unless the caller fills it in.
IdentityEntry probe_entry(std::string_view harness_id, IdentitySelector selector,
                          ProbeOutcome outcome) {
  IdentityEntry entry;
  entry.harness = std::string(harness_id);
  entry.selector = std::move(selector);
  entry.availability = std::move(outcome.availability);
  entry.plan = std::move(outcome.plan);
  entry.auth_mode = outcome.auth_mode;
  // Only the Codex readers read reset credits; whatever another reader left
  // there is not a report of the harness.
  const HarnessSpec* spec = find_harness(harness_id);
  // find_harness gives a null pointer for an id it does not know; such an entry is treated like
  // one without a credit reader.
  if (spec != nullptr && spec->usage_probe == UsageProbeKind::codex) {
    entry.reset_credits = std::move(outcome.reset_credits);
  } else {
    entry.reset_credits = ResetCredits::unknown(UnknownReason::no_reader);
  }
  return entry;
}

// A one-line label for where the credential comes from, as "GH_TOKEN=<secret>",
// "CODEX_HOME=/home/u/.codex" or "ambient". The secret is replaced by a fixed word because the
// selector does not hold it.
std::string credential_source_text(const IdentitySelector& selector) {
  switch (selector.kind) {
    case IdentitySelector::Kind::env_secret:
      return selector.env + "=<secret>";
    case IdentitySelector::Kind::env_path:
      // A path may contain line breaks or other control characters, so the whole label is passed
      // through the single-line conversion.
      return usage_single_line(selector.env + "=" + selector.path);
    case IdentitySelector::Kind::ambient:
      break;
  }
  return "ambient";
}

void write_usage_report(JsonWriter& writer, const UsageReport& report) {
  writer.begin_object()
      .member("schema_version", k_usage_schema_version)
      .member("observed_at", report.observed_at)
      .key("identities")
      .begin_array();
  for (const IdentityEntry& entry : report.identities) write_entry(writer, entry);
  writer.end_array().end_object();
}

// Hands the JSON writer and the text renderer to report_forms together, so both forms come from
// the same report value.
ReportForms usage_report_forms(const UsageReport& report) {
  return report_forms(report, write_usage_report, render_usage_report);
}

}  // namespace tallyforge::domain
